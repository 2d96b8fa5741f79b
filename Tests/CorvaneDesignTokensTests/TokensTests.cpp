/*
 * Pins the design tokens to literal values, so that a changed number or colour fails a test
 * instead of slipping into the interface. The numeric tables are compared as whole vectors, the
 * reduced-motion rule is run through a small case table, and each colour pair is checked both
 * against its expected text and for its form. The tests share no state and can run in any order.
 */
#include "CorvaneDesignTokens/Tokens.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace CorvaneDesignTokens {
namespace {

namespace T = DesignTokens;

TEST(DesignTokensTest, NumericTables) {
  // Whole numbers of this size are exact in a double, so the vectors can be compared with ==.
  // Position matters: swapping two tokens of different value fails even though the set of numbers
  // is the same.
  const std::vector<double> space{T::Space::xs, T::Space::sm, T::Space::md, T::Space::lg,
                                  T::Space::xl, T::Space::xxl, T::Space::xxxl};
  EXPECT_EQ(space, (std::vector<double>{4, 8, 12, 20, 32, 48, 72}));
  const std::vector<double> radius{T::Radius::control, T::Radius::card, T::Radius::sheet, T::Radius::pill};
  EXPECT_EQ(radius, (std::vector<double>{10, 18, 24, 999}));
  const std::vector<double> size{T::Size::popoverMaxWidthPt, T::Size::popoverMaxHeightPt, T::Size::hitTargetMinPt,
                                 T::Size::iconInlinePt, T::Size::iconStatusPt};
  EXPECT_EQ(size, (std::vector<double>{320, 600, 28, 14, 10}));
  const std::vector<double> type{T::TypeSize::display, T::TypeSize::title, T::TypeSize::heading, T::TypeSize::body,
                                 T::TypeSize::label, T::TypeSize::caption, T::TypeSize::mono};
  EXPECT_EQ(type, (std::vector<double>{28, 20, 15, 13, 12, 11, 12}));
  const std::vector<double> motion{T::Motion::instantMs, T::Motion::quickMs, T::Motion::gentleMs};
  EXPECT_EQ(motion, (std::vector<double>{0, 120, 220}));
}

TEST(DesignTokensTest, ReducedMotionResolvesToZero) {
  struct Case {
    double duration;
    bool reduce;
    double expected;
  };
  // Reduced motion gives 0 even for a negative duration. Without it the value passes through
  // untouched: -5 is not clamped and 0.12 is neither rounded nor scaled, so exact equality holds.
  for (const Case& c : std::vector<Case>{{220, true, 0},
                                         {220, false, 220},
                                         {0, false, 0},
                                         {-5, false, -5},
                                         {-5, true, 0},
                                         {0.12, false, 0.12}}) {
    EXPECT_EQ(T::Motion::resolved(c.duration, c.reduce), c.expected) << c.duration << " " << c.reduce;
  }
  // This compiles only while resolved() and the token can be evaluated at compile time.
  static_assert(T::Motion::resolved(T::Motion::gentleMs, true) == 0);
}

TEST(DesignTokensTest, WarmSlatePairs) {
  struct Row {
    const char* name;
    T::ThemePair pair;
    std::string_view light;
    std::string_view dark;
  };
  const std::vector<Row> rows{
      {"surface", T::WarmSlate::surface, "#FCFBFA", "#181514"},
      {"surfaceRaised", T::WarmSlate::surfaceRaised, "#FFFFFF", "#201C1A"},
      {"textPrimary", T::WarmSlate::textPrimary, "#1D1917", "#F4F1EF"},
      {"textSecondary", T::WarmSlate::textSecondary, "#544D48", "#B0A8A2"},
      {"textTertiary", T::WarmSlate::textTertiary, "#675F59", "#9E958F"},
      {"hairline", T::WarmSlate::hairline, "#EAE6E2", "#2E2825"},
      {"outline", T::WarmSlate::outline, "#837B74", "#7E766F"},
      {"wash", T::WarmSlate::wash, "#F7F4F1", "#1D1917"},
      {"accent", T::WarmSlate::accent, "#0F6E6E", "#3FB5AE"},
      {"accentIncreased", T::WarmSlate::accentIncreased, "#0A5757", "#63C4C4"},
      {"good", T::WarmSlate::good, "#1B7F4B", "#48C184"},
      {"warn", T::WarmSlate::warn, "#6B4300", "#E3A83F"},
      {"danger", T::WarmSlate::danger, "#A8322A", "#FF7A6E"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.pair.light, row.light) << row.name;
    EXPECT_EQ(row.pair.dark, row.dark) << row.name;
    for (std::string_view value : {row.pair.light, row.pair.dark}) {
      // ASSERT leaves the test on a wrong length, so the index and substr below do not run on an
      // empty value.
      ASSERT_EQ(value.size(), 7u) << row.name;
      EXPECT_EQ(value[0], '#') << row.name;
      for (char c : value.substr(1)) {
        // The cast is needed because isdigit is undefined for a negative char. Lower-case hex
        // digits fail, so #fcfbfa would not pass for #FCFBFA.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << row.name << " " << value;
      }
    }
  }
  // The dark wash is the light primary text colour.
  EXPECT_EQ(T::WarmSlate::wash.dark, T::WarmSlate::textPrimary.light);
}

}  // namespace
}  // namespace CorvaneDesignTokens
