#include "osr/model/documents/bundle_actions.hpp"
#include "osr/model/documents/bundle_export.hpp"
#include "osr/model/documents/bundle_publish.hpp"
#include "osr/model/documents/minimize_audio.hpp"

#include <gtest/gtest.h>

namespace osr::model {
namespace {

TEST(bundle_actions, alternatives_in_order)
{
    bundle_action a = export_action{"x.osrmelvador", std::nullopt, false, true};
    EXPECT_EQ(a.index(), 0u);
    a = publish_action{{}, "x.osrmelvador"};
    EXPECT_EQ(a.index(), 1u);
    EXPECT_EQ(export_result{export_error{"e"}}.index(), 2u);
}

} // namespace
} // namespace osr::model
