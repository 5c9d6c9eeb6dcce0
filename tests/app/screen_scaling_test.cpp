// Which X resource databases state the desktop's dpi: a positive whole Xft.dpi, in the form that
// Qt's X11 platform reads.
#include <gtest/gtest.h>

#include <string>

#include "app/screen_scaling.h"

namespace {

// Feeds whole resource database texts to states_xft_dpi and checks its yes or no answer. Each row
// is one text in the "name:, tab, value" form, with the lines separated by newlines.
struct ResourcesCase {
    const char *name;
    std::string resources;
    bool states_dpi;
};

class StatesXftDpi : public testing::TestWithParam<ResourcesCase> {};

TEST_P(StatesXftDpi, OnlyAPositiveWholeXftDpiCounts) {
    // The function says only whether a usable dpi is stated, not which one, so 96 and 192 both
    // give true.
    EXPECT_EQ(states_xft_dpi(GetParam().resources), GetParam().states_dpi);
}

// The tab is part of the form: "Xft.dpi:" with a tab and 144 counts, while a blank before 120 does
// not. Xft.dpiScale and *Xft.dpi show that the name must match whole, from the start of the line.
INSTANTIATE_TEST_SUITE_P(
    Resources, StatesXftDpi,
    testing::Values(ResourcesCase{"none", "", false},
                    ResourcesCase{"a_desktop_at_150_percent", "Xft.dpi:\t144\n", true},
                    ResourcesCase{"at_96_without_newline", "Xft.dpi:\t96", true},
                    ResourcesCase{"fractional", "Xft.dpi:\t120.5\n", false},
                    ResourcesCase{"a_blank_for_the_tab", "Xft.dpi: 120\n", false},
                    ResourcesCase{"among_others",
                                  "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t192\n"
                                  "Xft.hinting:\t1\n",
                                  true},
                    ResourcesCase{"other_resources_only", "Xft.antialias:\t1\nXft.rgba:\trgb\n",
                                  false},
                    ResourcesCase{"a_longer_name", "Xft.dpiScale:\t2\n", false},
                    ResourcesCase{"a_prefix_of_it", "*Xft.dpi:\t144\n", false},
                    ResourcesCase{"zero", "Xft.dpi:\t0\n", false},
                    ResourcesCase{"not_a_number", "Xft.dpi:\tlarge\n", false},
                    ResourcesCase{"empty_value", "Xft.dpi:\n", false}),
    [](const testing::TestParamInfo<ResourcesCase> &info) { return info.param.name; });

}  // namespace
