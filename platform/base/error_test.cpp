/*
 * Checks how failure classes pass through wrapping and copying, and that errno values turn into
 * the expected system texts.
 */
#include "platform/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FailureClass, TravelsWithTheErrorAndThroughWraps) {
  const Error sentinel = Error::New("no rows");
  struct Case {
    const char* name;
    Error err;
    FailureClass want;
    bool retryable;
  };
  // Serves as the cause in the two wrap cases below: one must inherit its class, the other must
  // override it.
  const Error lost = Error::New("lost", 2013).WithClass(FailureClass::kConnection);
  const Case cases[] = {
      {"absent", Error(), FailureClass::kNone, false},
      {"plain", Error::New("x"), FailureClass::kNone, false},
      {"connection", lost, FailureClass::kConnection, true},
      {"transient", Error::New("deadlock", 1213).WithClass(FailureClass::kTransient), FailureClass::kTransient, true},
      {"permanent", Error::New("dup", 1062).WithClass(FailureClass::kPermanent), FailureClass::kPermanent, false},
      {"wrap inherits", Error::Wrap(lost, "insert: lost"), FailureClass::kConnection, true},
      {"outer class wins", Error::Wrap(lost, "x").WithClass(FailureClass::kPermanent), FailureClass::kPermanent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inheriting wrap has no class of its own, so this passes only if the lookup goes on to
    // the cause.
    EXPECT_EQ(c.err.failure_class(), c.want);
    EXPECT_EQ(c.err.retryable(), c.retryable);
  }
  // The classed copy keeps text, code and identity for sentinel checks.
  Error classed = sentinel.WithClass(FailureClass::kPermanent);
  EXPECT_EQ(classed.text(), "no rows");
  // The classed copy has a record of its own, so the match has to come through its cause link.
  EXPECT_TRUE(classed.Is(sentinel));
  EXPECT_EQ(lost.code(), 2013);
  EXPECT_FALSE(Error().WithClass(FailureClass::kConnection));
  EXPECT_STREQ(FailureClassName(FailureClass::kTransient), "transient");
}

TEST(ErrnoText, GivesTheSystemText) {
  struct Case {
    int e;
    const char* want;
  };
  // The texts are those of glibc in its default locale. The number 100000 is no known errno, which
  // forces a text composed at run time.
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EAGAIN, "Resource temporarily unavailable"},
      {100000, "Unknown error 100000"},  // written into the caller's buffer, not a shared one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(ErrnoText(c.e), c.want);
  }
}

}  // namespace
}  // namespace base
