// Text forms shared by every module and compatible with the Go-style formats that peers, stored
// files and users already know: double-quoted strings, durations, integer scans, RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

// ---- quoting -------------------------------------------------------------------------------

// Double-quoted form with escapes, as Go's %q prints a string: printable Unicode is kept, \a \b
// \f \n \r \t \v \\ \" are escaped by letter, other control characters as \x.. (below 0x80) or
// \u.... / \U........, and every byte of invalid UTF-8 as \x...
std::string quote(std::string_view s);

// ---- durations -----------------------------------------------------------------------------

using Duration = std::chrono::nanoseconds;

// Parses "1h30m", "1.5h", "-2m", "300ms", "0", "1h0m0s". Units: ns, us (also µs, μs), ms, s, m, h.
// Errors read `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> parseDuration(std::string_view s);

// The shortest form: "1h0m0s", "30m0s", "15s", "1.5s", "300ms", "0s", "-2m0s".
std::string formatDuration(Duration d);

// ---- integers ------------------------------------------------------------------------------

// A formatted scan of one decimal integer: blanks before it are skipped, one sign is accepted,
// reading stops at the first non-digit and whatever follows is ignored. No digits, or a value
// out of the 64-bit range, gives nullopt. As with a "%d" format scan, a newline before the number
// is not a blank but the end of the line, so it gives nullopt too.
std::optional<std::int64_t> scanInt(std::string_view s);

// Like scanInt, but also takes the base prefixes 0x, 0o, 0b and a leading 0 for octal, and
// underscores between digits ("0x10" = 16, "017" = 15, "1_000" = 1000, "12abc" = 12). Newlines
// count as blanks here. The scan takes the longest run of characters the base allows and then
// judges it whole, so "08" is 0 (octal stops at 8) while "0x", "1_" and "1__0" give nullopt.
std::optional<std::int64_t> scanPrefixedInt(std::string_view s);

// A whole-string integer as command-line flags take it: optional sign, base prefixes as above
// (a leading 0 alone means octal), underscores only between digits or right after a prefix
// ("1_000", "0x_1F"), nothing else. Errors read
// `strconv.ParseInt: parsing "x": invalid syntax` or `...: value out of range`.
Result<std::int64_t> parseInt(std::string_view s);

// ---- times ---------------------------------------------------------------------------------

// A point in time with the zone offset it is shown in. Seconds count from the Unix epoch, so the
// zero time (year 1, January 1, UTC) is representable and is what Time{} holds.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix = kZeroUnix;
  std::int32_t nanos = 0;         // 0..999'999'999
  std::int32_t offsetSeconds = 0; // east of UTC

  bool isZero() const { return unix == kZeroUnix && nanos == 0; }
  static Time now();  // in the local offset
  static Time fromUnix(std::int64_t unix, std::int32_t nanos = 0);  // in the local offset
  Time inLocal() const;  // the same instant in the local offset
  Time inUTC() const;
  Duration since(const Time& earlier) const;
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix == b.unix && a.nanos == b.nanos;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix != b.unix ? a.unix < b.unix : a.nanos < b.nanos;
  }
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no dot when the fraction is
// zero), and the time's offset as "+hh:mm" or "Z" for UTC: "2026-12-15T06:01:02.5+01:00".
std::string formatRFC3339Nano(const Time& t);
// The same without the fraction: "2026-12-15T06:01:02+01:00".
std::string formatRFC3339(const Time& t);
// Accepts either form (any number of fractional digits up to nine), keeping the offset given.
Result<Time> parseRFC3339(std::string_view s);
// strftime-style formatting of the time in its own offset ("%Y-%m-%d %H:%M").
std::string formatTime(const Time& t, const char* strftimeFormat);

// ---- small helpers -------------------------------------------------------------------------

std::string_view trimSpace(std::string_view s);  // Unicode-unaware: blanks, \t \n \v \f \r
std::vector<std::string> split(std::string_view s, std::string_view sep);  // like Go's strings.Split
bool validUTF8(std::string_view s);

// One UTF-8 sequence from the front of a non-empty s. Anything that is not a complete, shortest,
// non-surrogate sequence up to U+10FFFF decodes as U+FFFD with width 1, so callers step over bad
// input one byte at a time, as Go does.
struct DecodedRune {
  char32_t rune;
  int width;
};
DecodedRune decodeRune(std::string_view s);
// Appends r as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void appendRune(std::string& out, char32_t r);

}  // namespace tolvo::base
