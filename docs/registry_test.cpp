/*
 * Tests the registry through Init, which fills the slot under "swagger", and through death tests,
 * whose statements run in a child process so that the abort does not end the test run.
 */
#include "docs/registry.h"

#include <gtest/gtest.h>

#include "docs/docs.h"

namespace docs {
namespace {

class FixedDoc final : public ApiDoc {
 public:
  std::string ReadDoc() const override { return "{}"; }
};

TEST(Registry, InitRegistersTheDocumentOnce) {
  Init();
  Init();  // a second call must not count as a second registration
  const ApiDoc* doc = LookupDoc("swagger");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->ReadDoc(), ReadDoc());
  EXPECT_EQ(LookupDoc("other"), nullptr);
}

TEST(RegistryDeathTest, SecondRegistrationStopsTheProcess) {
  static const FixedDoc other;
  // Init comes first so that the slot is taken even when this test runs alone.
  EXPECT_DEATH(
      {
        Init();
        RegisterDoc("swagger", &other);
      },
      "\"swagger\" is already registered");
  EXPECT_DEATH(
      {
        Init();
        RegisterDoc("other", &other);
      },
      "refusing a second document \"other\"");
  EXPECT_DEATH(RegisterDoc("swagger", nullptr), "null document");
}

}  // namespace
}  // namespace docs
