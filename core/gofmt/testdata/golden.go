// Prints Go's own fmt output for every case of cases.txt, one line per case,
// as hex of the bytes, so that the C++ formatter can be compared with it.
//
//	go run golden.go cases.txt
//
// Case lines: `f "FORMAT" ARG...` (Sprintf), `p ARG...` (Sprint) or
// `ln ARG...` (Sprintln). An ARG is TYPE:VALUE; see parseValue for the types.
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"net"
	"os"
	"reflect"
	"strconv"
	"strings"
	"time"
)

type label string

func (l label) String() string { return string(l) }

type point struct {
	X    int
	Name string
}

var scalarTypes = map[string]reflect.Type{
	"int": reflect.TypeOf(int(0)), "int8": reflect.TypeOf(int8(0)), "int16": reflect.TypeOf(int16(0)),
	"int32": reflect.TypeOf(int32(0)), "int64": reflect.TypeOf(int64(0)),
	"uint": reflect.TypeOf(uint(0)), "uint8": reflect.TypeOf(uint8(0)), "uint16": reflect.TypeOf(uint16(0)),
	"uint32": reflect.TypeOf(uint32(0)), "uint64": reflect.TypeOf(uint64(0)),
	"float32": reflect.TypeOf(float32(0)), "float64": reflect.TypeOf(float64(0)),
	"bool": reflect.TypeOf(false), "string": reflect.TypeOf(""), "dur": reflect.TypeOf(time.Duration(0)),
	"any": reflect.TypeOf((*any)(nil)).Elem(),
}

type reader struct {
	s   string
	pos int
}

func (r *reader) fail(msg string) {
	panic(fmt.Sprintf("%s at %d in %q", msg, r.pos, r.s))
}

func (r *reader) peek() byte {
	if r.pos < len(r.s) {
		return r.s[r.pos]
	}
	return 0
}

func (r *reader) skipSpace() {
	for r.pos < len(r.s) && r.s[r.pos] == ' ' {
		r.pos++
	}
}

func (r *reader) quoted() string {
	q, err := strconv.QuotedPrefix(r.s[r.pos:])
	if err != nil {
		r.fail("bad quoted text")
	}
	r.pos += len(q)
	s, _ := strconv.Unquote(q)
	return s
}

func (r *reader) bare() string {
	start := r.pos
	for r.pos < len(r.s) && !strings.ContainsRune(" ,=;", rune(r.s[r.pos])) {
		r.pos++
	}
	return r.s[start:r.pos]
}

func (r *reader) expect(c byte) {
	if r.peek() != c {
		r.fail("expected " + string(c))
	}
	r.pos++
}

// arg reads TYPE:VALUE.
func (r *reader) arg() reflect.Value {
	i := strings.IndexByte(r.s[r.pos:], ':')
	if i < 0 {
		r.fail("expected TYPE:")
	}
	typ := r.s[r.pos : r.pos+i]
	r.pos += i + 1
	return r.value(typ)
}

func typeOf(name string) reflect.Type {
	if t, ok := scalarTypes[name]; ok {
		return t
	}
	panic("unknown element type " + name)
}

func (r *reader) value(typ string) reflect.Value {
	switch {
	case strings.HasPrefix(typ, "[]"):
		elem := typ[2:]
		sl := reflect.MakeSlice(reflect.SliceOf(typeOf(elem)), 0, 0)
		for r.peek() != ' ' && r.peek() != 0 {
			var v reflect.Value
			if elem == "any" {
				v = r.arg()
				if !v.IsValid() {
					v = reflect.Zero(typeOf("any"))
				}
			} else {
				v = r.value(elem)
			}
			sl = reflect.Append(sl, v)
			if r.peek() != ',' {
				break
			}
			r.pos++
		}
		return sl
	case strings.HasPrefix(typ, "map["):
		end := strings.IndexByte(typ, ']')
		kt, vt := typ[4:end], typ[end+1:]
		m := reflect.MakeMap(reflect.MapOf(typeOf(kt), typeOf(vt)))
		for r.peek() != ' ' && r.peek() != 0 {
			k := r.value(kt)
			r.expect('=')
			v := r.value(vt)
			m.SetMapIndex(k, v)
			if r.peek() != ',' {
				break
			}
			r.pos++
		}
		return m
	}
	switch typ {
	case "nil":
		return reflect.Value{}
	case "string":
		return reflect.ValueOf(r.quoted())
	case "bytes":
		return reflect.ValueOf([]byte(r.quoted()))
	case "err":
		return reflect.ValueOf(errors.New(r.quoted()))
	case "label":
		return reflect.ValueOf(label(r.quoted()))
	case "ip":
		s := r.quoted()
		if s == "nil" {
			return reflect.ValueOf(net.IP(nil))
		}
		return reflect.ValueOf(net.ParseIP(s))
	case "ip4":
		return reflect.ValueOf(net.ParseIP(r.quoted()).To4())
	case "iphex":
		b, err := hex.DecodeString(r.quoted())
		if err != nil {
			r.fail("bad hex")
		}
		return reflect.ValueOf(net.IP(b))
	case "point":
		x := r.value("int")
		r.expect(';')
		name := r.quoted()
		return reflect.ValueOf(point{X: int(x.Int()), Name: name})
	case "bool":
		b, err := strconv.ParseBool(r.bare())
		if err != nil {
			r.fail("bad bool")
		}
		return reflect.ValueOf(b)
	case "float32", "float64":
		bits := 64
		if typ == "float32" {
			bits = 32
		}
		f, err := strconv.ParseFloat(r.bare(), bits)
		if err != nil {
			r.fail("bad float")
		}
		return reflect.ValueOf(f).Convert(typeOf(typ))
	case "dur":
		n, err := strconv.ParseInt(r.bare(), 10, 64)
		if err != nil {
			r.fail("bad duration")
		}
		return reflect.ValueOf(time.Duration(n))
	}
	t, ok := scalarTypes[typ]
	if !ok {
		r.fail("unknown type " + typ)
	}
	text := r.bare()
	v := reflect.New(t).Elem()
	switch t.Kind() {
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		n, err := strconv.ParseInt(text, 0, t.Bits())
		if err != nil {
			r.fail("bad int")
		}
		v.SetInt(n)
	default:
		n, err := strconv.ParseUint(text, 0, t.Bits())
		if err != nil {
			r.fail("bad uint")
		}
		v.SetUint(n)
	}
	return v
}

func iface(v reflect.Value) any {
	if !v.IsValid() {
		return nil
	}
	return v.Interface()
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		panic(err)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		line := sc.Text()
		if strings.TrimSpace(line) == "" || strings.HasPrefix(line, "#") {
			continue
		}
		r := &reader{s: line}
		fn := r.bare()
		format := ""
		if fn == "f" {
			r.skipSpace()
			format = r.quoted()
		}
		var args []any
		for {
			r.skipSpace()
			if r.pos >= len(r.s) {
				break
			}
			args = append(args, iface(r.arg()))
		}
		var res string
		switch fn {
		case "f":
			res = fmt.Sprintf(format, args...)
		case "p":
			res = fmt.Sprint(args...)
		case "ln":
			res = fmt.Sprintln(args...)
		default:
			r.fail("unknown function " + fn)
		}
		fmt.Fprintln(out, hex.EncodeToString([]byte(res)))
	}
}
