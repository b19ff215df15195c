/*
 * Checks how pass.ini becomes an optional serial and an optional password, using a table of file
 * contents and expected values. Each row gets its own temporary card, which must exist before
 * ReadCredentialsFile runs, since that call takes no path. A value the read does not give is
 * replaced by a marker text before comparing, so a row can tell an absent value from an empty one.
 * The file is then read back to show that reading left its bytes alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/credentials.h"
#include "platform/text.h"
#include "support/temp_card.h"

namespace qrv::test {

namespace {

// What the dialog held before the read; a value the file does not give leaves it like this.
const wchar_t kUntouched[] = L"untouched";

// writeFile separates a missing file from an empty one: both leave the two values alone, but
// fileRead must differ.
struct Case {
  const char* name;
  bool writeFile;
  std::string bytes;     // pass.ini
  std::string serial;    // UTF-8 expected once applied
  std::string password;  // UTF-8 expected once applied
};

// kCases copies this and k99 during static initialisation, which follows the order of definition
// within a file, so both must stay above it.
const std::string kKeep = qrv::WideToUtf8(kUntouched);
// After the 7 bytes of "serial=" this makes a line of 106 bytes. Its row expects the first nine x
// as the serial and no password, although a pass line follows.
const std::string k99(99, 'x');

// Cuts count bytes, not characters. The serial keeps 9, so four 3-byte characters end as three.
// The password keeps 19, so 18 digits and a 2-byte character, 20 bytes, lose that whole character.
const Case kCases[] = {
    {"no file", false, "", kKeep, kKeep},
    {"empty file", true, "", kKeep, kKeep},
    {"LF line ends", true, "serial=AB1234567\npass=secret\n", "AB1234567", "secret"},
    {"CR LF line ends", true, "serial=AB1234567\r\npass=secret\r\n", "AB1234567", "secret"},
    {"last line without a line end", true, "serial=AB1234567\npass=secret", "AB1234567", "secret"},
    {"short serial with CR LF", true, "serial=AB1\r\npass=pw\r\n", "AB1", "pw"},
    {"serial of 12 keeps its first 9", true, "serial=123456789012\npass=pw\n", "123456789", "pw"},
    {"serial line only", true, "serial=AB1\n", "AB1", kKeep},
    {"lines swapped fill neither", true, "pass=secret\nserial=AB1\n", kKeep, kKeep},
    {"prefix case matters", true, "Serial=AB1\nPASS=secret\n", kKeep, kKeep},
    {"no space before the prefix", true, " serial=AB1\n pass=secret\n", kKeep, kKeep},
    {"byte-order mark hides the serial", true, "\xEF\xBB\xBFserial=AB1\npass=secret\n", kKeep, "secret"},
    {"bad first line, password still read", true, "user=AB1\npass=secret\n", kKeep, "secret"},
    {"first line over 99 bytes", true, "serial=" + k99 + "\npass=secret\n", "xxxxxxxxx", kKeep},
    {"trailing and leading spaces stay", true, "serial= AB1  \npass=p w \n", " AB1  ", "p w "},
    {"empty values", true, "serial=\npass=\n", "", ""},
    {"UTF-8 serial", true, "serial=\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3\xEF\xBD\xB4\n",
     "\xEF\xBD\xB1\xEF\xBD\xB2\xEF\xBD\xB3", kKeep},
    // The serial's 9th byte starts a character the cut splits: the platform's conversion
    // makes it U+FFFD.
    {"serial cut inside a character", true, "serial=12345678\xC3\xA9\n", "12345678\xEF\xBF\xBD", kKeep},
    {"password of 19 bytes", true, "serial=A\npass=1234567890123456789\n", "A", "1234567890123456789"},
    {"password over 19 bytes is cut", true, "serial=A\npass=12345678901234567890XYZ\n", "A", "1234567890123456789"},
    {"password cut before a split character", true, "serial=A\npass=123456789012345678\xC3\xA9\n", "A",
     "123456789012345678"},
    {"password of 19 bytes ending in a character", true, "serial=A\npass=12345678901234567\xC3\xA9\r\n", "A",
     "12345678901234567\xC3\xA9"},
};

TEST(CredentialsFile, ReadsBothValuesByTheRules) {
  for (const Case& c : kCases) {
    qrv::test::TempCard card;
    if (c.writeFile) card.Write("pass.ini", c.bytes);
    const Credentials read = ReadCredentialsFile();
    EXPECT_EQ(c.writeFile, read.fileRead) << c.name;
    EXPECT_EQ(c.serial, qrv::WideToUtf8(read.serial.value_or(kUntouched))) << c.name;
    EXPECT_EQ(c.password, qrv::WideToUtf8(read.password.value_or(kUntouched))) << c.name;
    if (c.writeFile) EXPECT_EQ(c.bytes, card.Read("pass.ini")) << c.name << ": the file must stay as it was";
  }
}

}  // namespace

}  // namespace qrv::test
