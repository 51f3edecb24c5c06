/*
 * Runs tables of names and addresses through the two registration checks, with rows on both sides
 * of each verdict and the length limit tried separately.
 */
#include "client/AccountNames.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

// The reserved names are tested first, so "a-b.log" is reported as reserved although its "-" would
// also make it invalid. Bytes from 0x80 up are accepted, which lets the UTF-8 name through.
TEST(AccountNamesTest, NamesWithBlanksOrControlCharactersAreInvalid) {
  struct Case {
    // A std::string can carry a NUL: the row built with length 5 would shrink to the acceptable
    // name "an" as a C string.
    std::string name;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"anna", nullptr},
      {"Anna_B.2", nullptr},
      {"j\xc3\xb6rg", nullptr},
      {"log", "reserved user name"},
      {"a-b.log", "reserved user name"},
      {"my-name", "invalid user name"},
      {"", "invalid user name"},
      {"#x", "invalid user name"},
      {"a..b", "invalid user name"},
      {"an na", "invalid user name"},
      {"anna\nPassword: AAAAAAAA", "invalid user name"},
      {"anna\r", "invalid user name"},
      {"an\tna", "invalid user name"},
      {std::string("an\0na", 5), "invalid user name"},
      {"an\x7fna", "invalid user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = accountNameRefusal(c.name);
    // Refusals are compared as text, since EXPECT_EQ on two char pointers would compare addresses.
    if (c.refusal == nullptr)
      EXPECT_EQ(nullptr, got);
    else
      EXPECT_STREQ(c.refusal, got);
  }
}

// "+" and "-" are refused only at the start of the local part, and a domain may be a single label,
// as in "root@localhost".
TEST(AccountNamesTest, AddressesOfTheUsualFormOnly) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"anna@example.org", true},
      {"anna.b+tag_1-x@mail.example.co.uk", true},
      {"root@localhost", true},
      {"a@b", true},
      {"", false},
      {"anna", false},
      {"@example.org", false},
      {"anna@", false},
      {"anna@@example.org", false},
      {"anna@b@example.org", false},
      {"anna@example.org\nBcc: victim@example.org", false},
      {"anna@example.org\r", false},
      {"anna@example.org victim@example.org", false},
      {"anna@example.org,victim@example.org", false},
      {"-oQ/tmp@example.org", false},
      {"+file@example.org", false},
      {".anna@example.org", false},
      {"|cmd@example.org", false},
      {"/tmp/x@example.org", false},
      {"\"a b\"@example.org", false},
      {"anna@exa_mple.org", false},
      {"anna@.example.org", false},
      {"anna@example..org", false},
      {"anna@example.org.", false},
      {"anna@-example.org", false},
      {"anna@[127.0.0.1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.usable, isUsableEMailAddress(c.address));
  }
  // "a@" takes 2 bytes, so 252 letters reach the limit of 254 exactly and one more exceeds it.
  EXPECT_TRUE(isUsableEMailAddress("a@" + std::string(252, 'b')));
  EXPECT_FALSE(isUsableEMailAddress("a@" + std::string(253, 'b')));
}

}  // namespace
}  // namespace kelvane
