/*
 * Checks every function of base/text against fixed expectations in the forms Go prints and reads,
 * mostly through tables of inputs and wanted outputs that one loop per test walks. Formatters are
 * also paired with their parsers, so that parsing what was formatted must give back the same
 * duration or time. The at helper builds a Time from raw fields, which lets a case set the instant
 * and the offset independently. The LocalZone fixture records TZ before a test and restores it
 * afterwards, so the local-offset test can change TZ without affecting later tests.
 */
#include "base/text.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;

// ---- quoting ----

TEST(Quote, MatchesGoQuotedForm) {
  // Each case pairs an input with the exact quoted text expected, including the surrounding double
  // quotes.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo wörld ✓ 日本 😀", "\"héllo wörld ✓ 日本 😀\""},
      {"\u00a0", R"("\u00a0")"},          // no-break space is not printable to Go
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\u00ad", R"("\u00ad")"},          // soft hyphen
      {"a\u200bb", R"("a\u200bb")"},      // zero-width space
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},          // private use
      {"\U000F0000", R"("\U000f0000")"},  // private use, beyond the BMP
      {"\ufffd", "\"\ufffd\""},           // a real replacement character is printable
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},          // truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  // The input is streamed into the failure message to show which case broke, since all cases run
  // inside one test.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// ---- durations ----

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Cases cover signs on zero, fractions with and without digits on either side of the dot, both
  // micro sign spellings, units in any order and the exact ends of the nanosecond range; for
  // example "1.5h" is one and a half hours, which is 90 minutes.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-2m", -2min},
      {"1h30m", 90min},
      {"1h0m0s", 1h},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"1.5µs", 1500ns},   // U+00B5 micro sign
      {"1.5μs", 1500ns},   // U+03BC Greek mu
      {"2us", 2us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1s2h", 2h + 1s},  // units in any order
      {"1.000000001s", 1000000001ns},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.1000000000000000000001h", 360s},  // long fractions lose precision, not the parse
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
    // only when there is no value, and the failure then shows the parser's own complaint.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    // Counts are compared because durations are whole nanoseconds and must match exactly, and
    // gtest then prints plain integers.
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    std::string in, want;
  };
  // Rejections take one of three shapes: invalid duration for bad syntax or overflow, missing unit
  // when a number ends the text, and unknown unit naming the text read as a unit. "1h-2m" shows
  // that this text runs past "h" up to the next digit, giving "h-". The last case overflows only
  // in the sum, since each term fits on its own.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // The time package escapes every non-ASCII byte in its messages.
      {"3µx", R"(time: unknown unit "\xc2\xb5x" in duration "3\xc2\xb5x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // The whole message is compared, so any change to its wording or to how the input is quoted
    // breaks these cases.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(FormatDuration, MatchesGoString) {
  struct Case {
    Duration in;
    std::string want;
  };
  // Below one second the output is a single unit with a decimal fraction, so 1100ns is "1.1µs".
  // From one second up it is hours, minutes and seconds, and the smaller units are still written
  // once a larger one appears, so 30 minutes is "30m0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {300ms, "300ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {15s, "15s"},
      {30min, "30m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {2h + 30min, "2h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-2min, "-2m0s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  // The Duration::min() case matters because its magnitude is one nanosecond past Duration::max(),
  // and it must still be written in full, ending in ".854775808".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, ReadsBackTheSame) {
  // Values sit at unit boundaries (999ns against 1us, 59s against 61s, 3601s) and at both ends of
  // the range, where one lost digit in the fraction would break the round trip.
  const Duration cases[] = {0ns, 1ns, 999ns, 1us, 1234567ns, 59s, 61s, 3601s, 36h + 1ns,
                            -90min, Duration::max(), Duration::min()};
  for (Duration d : cases) {
    // Formatting and then parsing must give back the exact nanosecond count.
    auto back = parseDuration(formatDuration(d));
    ASSERT_TRUE(back.has_value()) << formatDuration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

// ---- integers ----

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
// Together with kMin, these int64 limits mark the edges of the range that both scanners and
// parseInt accept.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Shared by both scan tests. A want of nullopt means the scan must find no number.
struct ScanCase {
  std::string in;
  std::optional<std::int64_t> want;
};

TEST(ScanInt, ReadsLikeDecimalFormatScan) {
  // "2-0" gives 2 because reading stops at the '-', and "0x10" gives 0 because a plain decimal
  // scan takes only the leading 0. "\r9" reads 9 while "\r\n5" fails, because only the newline
  // ends the scan.
  const ScanCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"-3", -3},
      {"+4", 4},
      {"2-0", 2},
      {" 7x", 7},
      {"\t\v\f 12 13", 12},
      {"\r9", 9},
      {"\u00a0\u30005", 5},  // Unicode blanks count
      {"007", 7},
      {"1_000", 1},     // no underscores with %d
      {"0x10", 0},      // nor prefixes
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"\n5", std::nullopt},    // a newline ends a %d scan
      {"\r\n5", std::nullopt},
  };
  // The input is wrapped in quotes in the failure output so that leading blanks are visible.
  for (const auto& c : cases) EXPECT_EQ(scanInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(ScanPrefixedInt, ReadsLikeValueScan) {
  // The prefix picks the base: "0x10" is 16, "017" is octal 15 and "0b101" is 5. "0b102" gives 2
  // because the scan stops at the digit 2 and reads "10" in binary.
  const ScanCase cases[] = {
      {"0", 0},
      {"12", 12},
      {"12abc", 12},
      {"0x10", 16},
      {"0X1f", 31},
      {"0xffz", 255},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0b102", 2},     // stops at the first digit the base does not have
      {"08", 0},        // leading 0 is octal, which stops at 8
      {"0_7", 7},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"-0x10", -16},
      {"+0o17", 15},
      {"\n\t 42\n", 42},  // newlines are blanks here
      {"9223372036854775807", kMax},
      {"-0x8000000000000000", kMin},
      {"0x8000000000000000", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},   // the token "0x" has no digits
      {"0xg", std::nullopt},
      {"0b", std::nullopt},
      {"1_", std::nullopt},   // the scanner takes the underscore, the token is then invalid
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanPrefixedInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParseInt, AcceptsGoIntegerSyntax) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // Underscores may follow a prefix or sit between digits, so "0b_1_0_1" is 5. A bare leading 0
  // makes the rest octal, so both "017" and "0_17" are 15.
  const Case cases[] = {
      {"0", 0},          {"-0", 0},          {"+7", 7},         {"123", 123},
      {"0x1F", 31},      {"0X1f", 31},       {"0x_1F", 31},     {"0o17", 15},
      {"017", 15},       {"0_17", 15},       {"0b101", 5},      {"0b_1_0_1", 5},
      {"1_000", 1000},   {"-1_000", -1000},  {"-0x10", -16},
      {"9223372036854775807", kMax},         {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
  };
  for (const auto& c : cases) {
    auto got = parseInt(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseInt, RejectsWithGoMessages) {
  // Each string breaks the whole-string rule. Some have blanks at an end, "08" has a digit that
  // octal lacks, "0x" and "0x_" have no digits, and "1_", "_1" and "1__0" put underscores where
  // they are not allowed. "a\"b" makes quote escape a double quote inside the message.
  const std::string syntax[] = {"", " 1", "1 ", "abc", "08", "0x", "0b2", "_1", "1_", "1__0",
                                "0x1_", "+-1", "--1", "1e3", "0x_", "a\"b"};
  for (const auto& s : syntax) {
    auto got = parseInt(s);
    ASSERT_FALSE(got.has_value()) << s;
    // The expectation is built with quote, so it follows whatever quote produces.
    EXPECT_EQ(got.error().message(), "strconv.ParseInt: parsing " + quote(s) + ": invalid syntax");
  }
  // Overflow is noticed digit by digit, so it wins over bad characters later on, as in Go.
  const std::string range[] = {"9223372036854775808", "-9223372036854775809",
                               "99999999999999999999", "99999999999999999999x",
                               "0x10000000000000000"};
  // A hexadecimal value wider than 64 bits shows that the range check also applies to prefixed
  // input.
  for (const auto& s : range) {
    auto got = parseInt(s);
    ASSERT_FALSE(got.has_value()) << s;
    EXPECT_EQ(got.error().message(),
              "strconv.ParseInt: parsing " + quote(s) + ": value out of range");
  }
  // Spelled out literally, so that a change in quote cannot shift both sides of the comparison at
  // once, as it can in the loops above.
  EXPECT_EQ(parseInt("\xff").error().message(),
            R"(strconv.ParseInt: parsing "\xff": invalid syntax)");
}

// ---- times ----

Time at(std::int64_t unix, std::int32_t nanos, std::int32_t offset) {
  // Sets the fields one by one instead of calling fromUnix, so the offset is exactly the one the
  // case gives and not the machine's local one.
  Time t;
  t.unix = unix;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

TEST(FormatRFC3339, WritesGoForms) {
  struct Case {
    Time t;
    std::string nano, plain;
  };
  // The offset moves the clock that is shown but not the instant. The same 1797310862 seconds
  // reads 05:01:02 in UTC, 06:01:02 at +3600 and 23:31:02 on the previous day at -19800, which is
  // 5 hours 30 minutes west. Other cases reach before the epoch and past year 9999.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {at(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(-1, 0, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {at(1797310862, 500000000, 3600), "2026-12-15T06:01:02.5+01:00",
       "2026-12-15T06:01:02+01:00"},
      {at(1797310862, 123456789, -19800), "2026-12-14T23:31:02.123456789-05:30",
       "2026-12-14T23:31:02-05:30"},
      {at(1797310862, 1000, 0), "2026-12-15T05:01:02.000001Z", "2026-12-15T05:01:02Z"},
      {at(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {at(-2203891200, 0, 0), "1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z"},
      {at(-11670955200, 10, 0), "1600-02-29T12:00:00.00000001Z", "1600-02-29T12:00:00Z"},
      {at(253402300799, 999999999, 0), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59Z"},
      {at(253402300800, 0, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      // The zone is shown in whole minutes, truncated toward zero.
      {at(0, 0, -30), "1969-12-31T23:59:30+00:00", "1969-12-31T23:59:30+00:00"},
      {at(0, 0, 3690), "1970-01-01T01:01:30+01:01", "1970-01-01T01:01:30+01:01"},
  };
  // At(0, 0, 3690) moves the clock by the full 61 minutes 30 seconds, while the zone prints only
  // +01:01. At -30 the zone truncates to +00:00, although the clock reads 30 seconds before
  // midnight.
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(formatRFC3339(c.t), c.plain);
  }
  EXPECT_TRUE(Time{}.isZero());
  // isZero needs both fields at their zero values, so one nanosecond past the zero time is not
  // zero.
  EXPECT_FALSE(at(Time::kZeroUnix, 1, 0).isZero());
}

TEST(ParseRFC3339, ReadsBackWhatWeWriteKeepingTheOffset) {
  // Covers Time{}, a time before the epoch with 7 nanoseconds, and a far time at -50400, which is
  // 14 hours west, so that offsets, signs and fraction widths all appear.
  const Time cases[] = {Time{},
                        at(1797310862, 500000000, 3600),
                        at(1797310862, 123456789, -19800),
                        at(-14182940, 7, 0),
                        at(253402300799, 999999999, -50400)};
  for (const Time& t : cases) {
    // Both the fractional and the plain form of each time must parse.
    for (const std::string& text : {formatRFC3339Nano(t), formatRFC3339(t)}) {
      auto back = parseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
      EXPECT_EQ(back->unix, t.unix) << text;
      EXPECT_EQ(back->offsetSeconds, t.offsetSeconds) << text;
      // Formatting again in the Nano form must reproduce the text. For Nano input this shows the
      // nanos survived, and for plain input it shows the fraction came back as zero, so nanos need
      // no separate comparison.
      EXPECT_EQ(formatRFC3339Nano(*back), text);
    }
  }
}

TEST(ParseRFC3339, AcceptsLenientForms) {
  struct Case {
    std::string in;
    std::int64_t unix;
    std::int32_t nanos, offset;
  };
  // Lower-case z, a comma as the decimal mark, more than nine fractional digits and a one-digit
  // hour must all give the same instant and offset as the strict form.
  const Case cases[] = {
      {"2026-12-15T05:01:02z", 1797310862, 0, 0},
      {"2026-12-15T05:01:02.5Z", 1797310862, 500000000, 0},
      {"2026-12-15T05:01:02,25Z", 1797310862, 250000000, 0},        // comma as in ISO 8601
      {"2026-12-15T05:01:02.1234567891Z", 1797310862, 123456789, 0},  // digits past 9 are cut
      {"2026-12-15T06:01:02+01:00", 1797310862, 0, 3600},
      {"2026-12-14T23:01:02-06:00", 1797310862, 0, -21600},
      {"2026-12-15T5:01:02Z", 1797310862, 0, 0},  // one-digit hour, as Go's reader allows
      {"2026-12-15T05:01:02+00:00", 1797310862, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->unix, c.unix) << c.in;
    EXPECT_EQ(got->nanos, c.nanos) << c.in;
    EXPECT_EQ(got->offsetSeconds, c.offset) << c.in;
  }
}

TEST(ParseRFC3339, RejectsWithClearMessages) {
  struct Case {
    std::string in, want;
  };
  // Every syntax error shares this layout and "cannot parse" part. What follows names the text
  // left at the failing point and the layout element expected there.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // "2026/12/15T05:01:02Z" fails right after the year, reporting "/12/15T05:01:02Z" as "-". Range
  // errors such as month 13 drop the layout part and name the field instead.
  const Case cases[] = {
      {"", R"(parsing time "")" + layout + R"("" as "2006")"},
      {"yesterday", R"(parsing time "yesterday")" + layout + R"("yesterday" as "2006")"},
      {"2026/12/15T05:01:02Z", R"(parsing time "2026/12/15T05:01:02Z")" + layout +
                                   R"("/12/15T05:01:02Z" as "-")"},
      {"2026-12-15 05:01:02Z", R"(parsing time "2026-12-15 05:01:02Z")" + layout +
                                   R"(" 05:01:02Z" as "T")"},
      {"2026-12-15T05:01:02",
       R"(parsing time "2026-12-15T05:01:02")" + layout + R"("" as "Z07:00")"},
      {"2026-12-15T05:01:02.Z", R"(parsing time "2026-12-15T05:01:02.Z")" + layout +
                                    R"(".Z" as "Z07:00")"},
      {"2026-12-15T05:01:02+0100", R"(parsing time "2026-12-15T05:01:02+0100")" + layout +
                                       R"("+0100" as "Z07:00")"},
      {"2026-12-15T05:01Z", R"(parsing time "2026-12-15T05:01Z")" + layout + R"("Z" as ":")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-04-00T00:00:00Z", R"(parsing time "2026-04-00T00:00:00Z": day out of range)"},
      {"2026-01-01T24:00:00Z", R"(parsing time "2026-01-01T24:00:00Z": hour out of range)"},
      {"2026-01-01T00:60:00Z", R"(parsing time "2026-01-01T00:60:00Z": minute out of range)"},
      {"2026-01-01T00:00:60Z", R"(parsing time "2026-01-01T00:00:60Z": second out of range)"},
      {"2026-01-01T00:00:00+25:00",
       R"(parsing time "2026-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2026-01-01T00:00:00Z junk",
       R"(parsing time "2026-01-01T00:00:00Z junk": extra text: " junk")"},
      {"2026-01-01T00:00:00\xff", R"(parsing time "2026-01-01T00:00:00\xff")" + layout +
                                      R"("\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Set against the rejected day 29 of a non-leap February above, this shows the day check follows
  // the leap-year rule.
  EXPECT_TRUE(parseRFC3339("2024-02-29T00:00:00Z").has_value());  // a leap day is fine
}

TEST(FormatTime, UsesTheTimesOwnOffset) {
  struct Case {
    Time t;
    std::string format, want;
  };
  // Formatting uses the time's stored offset, so the same instant reads 20:17 at offset 0 and
  // 15:17 at -5 hours. %s gives Unix seconds whatever the offset, %% gives a literal percent, and
  // an empty format gives an empty string.
  const Case cases[] = {
      {Time{}, "%Y/%m/%d %H:%M:%S %z %a", "0001/01/01 00:00:00 +0000 Mon"},
      {at(-14182940, 0, 0), "%Y-%m-%d %H:%M:%S %A %j", "1969-07-20 20:17:40 Sunday 201"},
      {at(-14182940, 0, -5 * 3600), "%Y-%m-%d %H:%M %z", "1969-07-20 15:17 -0500"},
      {at(1797310862, 0, 3600), "%Y-%m-%d %H:%M", "2026-12-15 06:01"},
      {at(1797310862, 0, 3600), "%s %%Y %%", "1797310862 %Y %"},
      {at(-11670955200, 0, 0), "%d.%m.%Y %a", "29.02.1600 Tue"},
      {at(0, 0, 0), "%Z", "UTC"},
      {at(0, 0, 0), "", ""},
  };
  // c_str is passed because formatTime takes a C string as its format.
  for (const auto& c : cases) EXPECT_EQ(formatTime(c.t, c.format.c_str()), c.want) << c.format;
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::getenv returns null when TZ is unset. saved_ then stays empty, so TearDown unsets TZ
    // instead of setting it to an empty value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    // With overwrite set to 1, whatever the test left in TZ is replaced.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // Holds the TZ value from before the test, or nothing when TZ was not set.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, LocalTimesCarryTheLocalOffset) {
  ::setenv("TZ", "XST+5", 1);  // five hours west of UTC, no daylight saving, no zone files
  // fromUnix takes the local offset from the TZ that was just set. POSIX TZ strings count hours
  // west as positive, so "+5" gives -5 hours.
  const Time t = Time::fromUnix(0, 250000000);
  EXPECT_EQ(t.offsetSeconds, -5 * 3600);
  EXPECT_EQ(formatRFC3339Nano(t), "1969-12-31T19:00:00.25-05:00");
  // %Z prints the zone name taken from TZ.
  EXPECT_EQ(formatTime(t, "%H:%M %Z"), "19:00 XST");
  EXPECT_EQ(formatRFC3339(t.inUTC()), "1970-01-01T00:00:00Z");
  // Going to UTC and back to local restores the local offset, so the round trip does not lose it.
  EXPECT_EQ(t.inUTC().inLocal().offsetSeconds, -5 * 3600);
  EXPECT_EQ(Time::now().offsetSeconds, -5 * 3600);

  ::setenv("TZ", "YST-9:30", 1);
  // After TZ changes, inLocal on an existing time gives the new offset, the one in force when it
  // is called.
  EXPECT_EQ(t.inLocal().offsetSeconds, 9 * 3600 + 30 * 60);
  EXPECT_EQ(formatRFC3339(Time::fromUnix(0)), "1970-01-01T09:30:00+09:30");
  // Time{} also converts to a local offset, far before the epoch.
  EXPECT_EQ(formatRFC3339(Time{}.inLocal()), "0001-01-01T09:30:00+09:30");
}

TEST(Time, FromUnixNormalisesNanos) {
  // A nanos value of -1 borrows one second: 10 s minus 1 ns becomes 9 s and 999999999 ns.
  const Time t = Time::fromUnix(10, -1);
  EXPECT_EQ(t.unix, 9);
  EXPECT_EQ(t.nanos, 999999999);
  // 1.5e9 ns carries one whole second into unix, giving 11.
  EXPECT_EQ(Time::fromUnix(10, 1'500'000'000).unix, 11);
}

TEST(Time, SinceAndOrder) {
  // a and b have different offsets, but since and the ordering look only at the instant: 102.1 s
  // minus 100.9 s is 1.2 s.
  const Time a = at(100, 900000000, 0), b = at(102, 100000000, 3600);
  EXPECT_EQ(b.since(a), 1200ms);
  EXPECT_EQ(a.since(b), -1200ms);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(at(5, 1, 0), at(5, 1, 7200));  // the same instant in another zone
  // Past the range of a Duration the difference saturates.
  EXPECT_EQ(at(kMax, 0, 0).since(Time{}), Duration::max());
  EXPECT_EQ(Time{}.since(at(kMax, 0, 0)), Duration::min());

  // now() must read the system clock rather than return the zero time. The second call comes after
  // the first, so the difference is expected to be zero or more.
  const Time now = Time::now();
  EXPECT_GT(now.unix, 1'600'000'000);  // later than 2020
  EXPECT_GE(Time::now().since(now), 0ns);
}

// ---- small helpers ----

TEST(TrimSpace, StripsAsciiBlanksOnly) {
  // All six ASCII blanks are stripped from both ends, and the inner space stays.
  EXPECT_EQ(trimSpace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \n "), "");
  // The no-break space is a multibyte UTF-8 sequence and not an ASCII blank, so it is left in
  // place.
  EXPECT_EQ(trimSpace("\u00a0x\u00a0"), "\u00a0x\u00a0");
}

TEST(Split, MatchesGoStringsSplit) {
  using V = std::vector<std::string>;
  // An empty input with a non-empty separator gives one empty field. With an empty separator as
  // well it gives no fields at all, as the last case shows.
  EXPECT_EQ(split("", ","), V{""});
  EXPECT_EQ(split("a", ","), V{"a"});
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a::b::", "::"), (V{"a", "b", ""}));
  // Matches are taken from left to right without overlap, so "aaa" split by "aa" leaves "" and
  // "a".
  EXPECT_EQ(split("aaa", "aa"), (V{"", "a"}));
  EXPECT_EQ(split("a", "ab"), V{"a"});
  // An empty separator splits after each UTF-8 sequence, and an invalid byte stands alone as a
  // field.
  EXPECT_EQ(split("hé\xff", ""), (V{"h", "é", "\xff"}));
  EXPECT_EQ(split("", ""), V{});
}

TEST(UTF8, ValidatesAndDecodesLikeGo) {
  EXPECT_TRUE(validUTF8(""));
  EXPECT_TRUE(validUTF8("ascii é ✓ 😀 \U0010FFFF"));
  // Each input holds a byte sequence that is not valid UTF-8, one of them with valid ASCII around
  // a bad byte, so any such byte must make validUTF8 fail.
  for (const char* bad : {"\x80", "\xc2", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
                          "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
                          "a\xff" "b"}) {
    EXPECT_FALSE(validUTF8(bad)) << quote(bad);
  }
  EXPECT_EQ(decodeRune("\xe2\x9c\x93").rune, U'✓');
  EXPECT_EQ(decodeRune("\xe2\x9c\x93").width, 3);
  // A three-byte sequence cut short decodes as U+FFFD with width 1, so a caller advances one byte
  // and tries again from the next.
  EXPECT_EQ(decodeRune("\xe2\x9c").width, 1);
  EXPECT_EQ(decodeRune("\xe2\x9c").rune, U'\uFFFD');

  std::string out;
  // The surrogate 0xD800 and 0x110000, one past the largest code point, must each come out as
  // U+FFFD.
  for (char32_t r : {U'a', U'é', U'✓', U'😀', char32_t{0xD800}, char32_t{0x110000}}) {
    appendRune(out, r);
  }
  EXPECT_EQ(out, "aé✓😀\ufffd\ufffd");
}

}  // namespace
}  // namespace tolvo::base
