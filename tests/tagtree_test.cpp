// Topic vocabulary and tag suggestions.
#include <gtest/gtest.h>

#include "vorn/tags/tagtree.hpp"

using namespace vorn::tagtree;
using Tags = std::vector<std::string>;

TEST(IdLeaf, IdentifiersAndTopics) {
    for (const char* leaf : {"12", "007", "v2.1", "V3", "v10.2.3", "0A1B2C3D-4E5F-6789-ABCD-EF0123456789",
                             "0a1b2c3d-4e5f-6789-abcd-ef0123456789", "\u0661\u0662"})
        EXPECT_TRUE(is_id_leaf(leaf)) << leaf;
    for (const char* leaf : {"7", "1.2", "version2", "v", "v2.", "12a", "Cardio", "0a1b2c3d-4e5f-6789-abcd-ef012345678",
                             ""})
        EXPECT_FALSE(is_id_leaf(leaf)) << leaf;
    EXPECT_EQ(topical({"A::12", "A::B", "A::v2", "C"}), (Tags{"A::B", "C"}));
}

TEST(Tokens, Examples) {
    EXPECT_EQ(_tokens("Cardiology::Valvular_Diseases"), (std::set<std::string>{"cardiology", "valvular", "disease"}));
    EXPECT_EQ(_tokens("MitralStenosis"), (std::set<std::string>{"mitral", "stenosi"}));
    EXPECT_EQ(_tokens("class gas ECG"), (std::set<std::string>{"clas", "gas", "ecg"}));
    EXPECT_EQ(_tokens("M\u00e9ni\u00e8re's disease"), (std::set<std::string>{"disease"}));
    EXPECT_TRUE(_tokens("a an of").empty());
}

TEST(Roots, CountsTopicalTagsStrictlyBelowUpToThreeLevels) {
    Tags tags;
    for (int i = 0; i < 5; ++i) tags.push_back("Five::T" + std::to_string(i));
    for (int i = 0; i < 4; ++i) tags.push_back("Four::T" + std::to_string(i));
    tags.push_back("Five");  // equal to the node: does not count
    for (int i = 10; i < 20; ++i) tags.push_back("Pages::Book::" + std::to_string(i));
    auto r = roots(tags);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::pair<std::string, int>{"Five", 5}));

    Tags deep{"A::B::C::D::E", "A::B::C::D::F", "A::X"};
    auto all = roots(deep, 1);
    // A: 3, A::B: 2, A::B::C: 2; never a fourth level. Equal counts keep first-met order.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (std::pair<std::string, int>{"A", 3}));
    EXPECT_EQ(all[1].first, "A::B");
    EXPECT_EQ(all[2].first, "A::B::C");
}

TEST(Preview, FirstChildrenInInputOrder) {
    Tags tags{"R::a::x", "R::b", "R::a::y", "R::c", "R::d", "R::e", "R::f", "R::g", "Rx::z", "R::h::12"};
    EXPECT_EQ(preview(tags, "R"), (Tags{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(preview(tags, "R::a", 6), (Tags{"x", "y"}));
}

TEST(VocabUnder, NodesUpToTwoLevelsBelowCappedInFirstMetOrder) {
    EXPECT_EQ(vocab_under({"A::B::C::D", "A::B::E"}, "A"), (Tags{"A::B", "A::B::C", "A::B::E"}));
    EXPECT_TRUE(vocab_under({"A::B::12", "A::C::v2", "A"}, "A").empty());
    Tags many;
    for (int i = 0; i < 300; ++i) many.push_back("Root::Topic" + std::to_string(1000 + i));
    auto v = vocab_under(many, "Root");
    ASSERT_EQ(v.size(), 250u);
    EXPECT_EQ(v.front(), "Root::Topic1000");
    EXPECT_EQ(v.back(), "Root::Topic1249");
}

TEST(Suggest, WorkedExample) {
    Tags tags{"Cardio::Valves::MitralStenosis", "Cardio::Murmurs", "Cardio::Valves::AorticStenosis", "Pulm::Embolism",
              "Cardio::Valves::12"};
    EXPECT_EQ(suggest(tags, "Mitral stenosis murmur"),
              (Tags{"Cardio::Valves::MitralStenosis", "Cardio::Murmurs", "Cardio::Valves::AorticStenosis"}));
    EXPECT_EQ(suggest(tags, "Mitral stenosis murmur", std::nullopt, 2),
              (Tags{"Cardio::Valves::MitralStenosis", "Cardio::Murmurs"}));
    EXPECT_TRUE(suggest(tags, "an of to").empty());
}

TEST(Suggest, RootIsAPlainPrefixAndNegativeValuesStillCount) {
    Tags tags{"Cardiology::Valves", "Card::Valves::Unrelated_Long_Words", "Other::Valves"};
    // "Card" admits "Cardiology::..." too; the leaf penalty can push a value below zero.
    EXPECT_EQ(suggest(tags, "valves", std::string("Card")),
              (Tags{"Cardiology::Valves", "Card::Valves::Unrelated_Long_Words"}));
    EXPECT_EQ(suggest(tags, "valves", std::string("")), (Tags{"Cardiology::Valves", "Other::Valves",
                                                               "Card::Valves::Unrelated_Long_Words"}));
}

TEST(Suggest, TiesKeepInputOrderAndCacheFollowsTheList) {
    Tags a{"X::Alpha", "Y::Alpha"};
    EXPECT_EQ(suggest(a, "alpha"), (Tags{"X::Alpha", "Y::Alpha"}));
    Tags b{"Y::Alpha", "X::Alpha"};
    EXPECT_EQ(suggest(b, "alpha"), (Tags{"Y::Alpha", "X::Alpha"}));
    EXPECT_EQ(suggest({"Z::Beta"}, "alpha"), Tags{});
}
