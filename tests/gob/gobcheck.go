// Go's own encoding/gob against the agent's companion link, both ways.
//
//	go run gobcheck.go decode-samples FILE...  prints every QuerySample of each stream
//	go run gobcheck.go encode-server-vars FILE writes server-variable records
//
// Each FILE of decode-samples is one connection's stream, read by a fresh
// decoder, as the companion agent reads each connection. Standard library only.
package main

import (
	"encoding/gob"
	"errors"
	"fmt"
	"io"
	"os"
	"strings"
	"time"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int64
	Message string
}

// The record the agent sends, with the companion's own field types.
type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []*RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
}

func printSample(s *QuerySample) {
	rules := make([]string, 0, len(s.FailedRules))
	for _, r := range s.FailedRules {
		rules = append(rules, fmt.Sprintf("{%q %q}", r.Id, r.Message))
	}
	explain := "nil"
	if s.ExplainError != nil {
		explain = fmt.Sprintf("{%d %q}", s.ExplainError.Code, s.ExplainError.Message)
	}
	fmt.Printf("Query=%d Database=%q User=%q Origin=%q ApplicationName=%q Host=%d Ts=%d Latency=%v Text=%q "+
		"Truncated=%t SampleError=%q SampleWarnings=%d Plan=%v FailedRules=[%s] ExplainError=%s ConnectionId=%q\n",
		s.Query, s.Database, s.User, s.Origin, s.ApplicationName, s.Host, s.Ts, s.Latency, s.Text,
		s.Truncated, s.SampleError, s.SampleWarnings, s.Plan, strings.Join(rules, " "), explain, s.ConnectionId)
}

func decodeSamples(files []string) error {
	for i, name := range files {
		f, err := os.Open(name)
		if err != nil {
			return err
		}
		dec := gob.NewDecoder(f)
		fmt.Printf("stream %d\n", i)
		for {
			var s QuerySample
			err := dec.Decode(&s)
			if errors.Is(err, io.EOF) {
				break
			}
			if err != nil {
				f.Close()
				return fmt.Errorf("%s: %w", name, err)
			}
			printSample(&s)
		}
		f.Close()
	}
	return nil
}

type Inner struct {
	A string
	B []int
}

type Extra struct {
	X int
}

// A server-variable record of a type of the companion's own, carrying more
// than Type, Name and Value, in another order.
type ServerVar struct {
	Before map[string]int
	Type   uint8
	List   []string
	Name   string
	Nested Inner
	Any    interface{}
	Value  string
	Arr    [2]bool
	Ratio  float64
	When   time.Time
	Blob   []byte
}

func encodeServerVars(file string) error {
	gob.Register(Extra{})
	f, err := os.Create(file)
	if err != nil {
		return err
	}
	defer f.Close()
	enc := gob.NewEncoder(f)
	records := []ServerVar{
		{Before: map[string]int{"a": 1, "b": -2}, Type: 3, List: []string{"x", "y"}, Name: "max_connections",
			Nested: Inner{"in", []int{1, 2, 3}}, Any: Extra{5}, Value: "100", Arr: [2]bool{true, false},
			Ratio: 0.5, When: time.Unix(1700000000, 5).UTC(), Blob: []byte{0, 1, 2}},
		{},
		{Type: 1, Name: "version", Value: "4.0.1", Any: "a string"},
		{Type: 255, Name: "ünïcode", Value: strings.Repeat("v", 300)},
	}
	for i := range records {
		if err := enc.Encode(&records[i]); err != nil {
			return err
		}
	}
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) >= 3 && os.Args[1] == "decode-samples":
		err = decodeSamples(os.Args[2:])
	case len(os.Args) == 3 && os.Args[1] == "encode-server-vars":
		err = encodeServerVars(os.Args[2])
	default:
		err = errors.New("usage: gobcheck decode-samples FILE... | encode-server-vars FILE")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "gobcheck:", err)
		os.Exit(1)
	}
}
