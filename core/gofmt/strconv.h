// The parts of Go's strconv that the formatter prints with: quoting (Go
// escapes, printable runes) and the text forms of floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::gofmt::internal {

// Digits of bases up to 16, then the letter of Go's "0x" prefix.
inline constexpr char kLowerHex[] = "0123456789abcdefx";
inline constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(uint32_t r);

// "\xNN": a byte as Go escapes it (a control character, a byte that is not UTF-8).
void AppendByteEscape(std::string& out, uint8_t b);
// One rune as Go quotes it: itself when printable (and ASCII, with
// ascii_only), else its shortest escape; the quote and a backslash escaped.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only);

// s between `quote` characters with Go's escapes; ascii_only escapes every
// rune past ASCII too (%+q).
std::string QuoteWith(std::string_view s, char quote, bool ascii_only);
// One rune between single quotes (%q of an integer).
std::string QuoteRune(uint32_t r, bool ascii_only);
// Whether s can stand between backquotes unchanged (%#q).
bool CanBackquote(std::string_view s);

// Go's strconv.AppendFloat: fmt is one of 'e' 'E' 'f' 'g' 'G' 'b' 'x' 'X';
// prec < 0 asks for the shortest text that reads back as the same float of
// `bits` bits.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits);

}  // namespace qx::gofmt::internal
