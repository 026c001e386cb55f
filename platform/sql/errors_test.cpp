#include <gtest/gtest.h>

#include "platform/sql/internal/conn.h"
#include "platform/sql/sql.h"

namespace sql {
namespace {

using FC = base::FailureClass;

// The error numbers as sql.h documents them; a connection-level one also
// breaks the connection, no other one does.
TEST(ClassifyFailure, EveryDocumentedNumberHasItsClass) {
  struct Case {
    int code;
    FC want;
  };
  const Case cases[] = {
      {2002, FC::kConnection}, {2003, FC::kConnection}, {2005, FC::kConnection}, {2006, FC::kConnection},
      {2013, FC::kConnection}, {2014, FC::kConnection}, {2027, FC::kConnection}, {2055, FC::kConnection},
      {2057, FC::kConnection}, {1053, FC::kConnection}, {1927, FC::kConnection}, {5013, FC::kConnection},
      {5014, FC::kConnection}, {1205, FC::kTransient},  {1213, FC::kTransient},  {1062, FC::kPermanent},
      {1146, FC::kPermanent},  {1064, FC::kPermanent},  {2000, FC::kPermanent},  {0, FC::kPermanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ClassifyFailure(c.code), c.want);
    EXPECT_EQ(internal::BreaksConnection(c.code), c.want == FC::kConnection);
  }
}

}  // namespace
}  // namespace sql
