// The page's menu model read for the native bar: labels, access keys and accelerators in GTK's forms, and the
// model's errors.
#include "app/pages/menu_model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

TEST(MenuModel, LabelsTurnAmpersandsIntoGtkUnderlinesAndKeepUnderscoresAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"&File", "_File"},
        {"Open &my apps…", "Open _my apps…"},
        {"&1 Fish && Chips", "_1 Fish & Chips"},
        {"&2 my_app", "_2 my__app"},
        {"1&0 App 10", "1_0 App 10"},
        {"no key", "no key"},
        {"&&&x", "&_x"},
        {"", ""},
    };
    for (const auto& [page, gtk] : cases) EXPECT_EQ(gtk_menu_label(page), gtk) << page;
}

TEST(MenuModel, AccessKeysAreTheLowerCasedCharacterAfterASingleAmpersand) {
    EXPECT_EQ(menu_access_key("&File"), U'f');
    EXPECT_EQ(menu_access_key("Fish && &Chips"), U'c');
    EXPECT_EQ(menu_access_key("1&0 App"), U'0');
    EXPECT_EQ(menu_access_key("&Übersicht"), U'ü');
    EXPECT_EQ(menu_access_key("Fish && Chips"), std::nullopt);
    EXPECT_EQ(menu_access_key("trailing&"), std::nullopt);
}

TEST(MenuModel, AcceleratorsInGtkForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"CmdOrCtrl+Q", "<Control>q"},
        {"CmdOrCtrl+Shift+P", "<Control><Shift>p"},
        {"CmdOrCtrl+,", "<Control>comma"},
        {"CmdOrCtrl++", "<Control>plus"},
        {"F11", "F11"},
        {"Alt+F4", "<Alt>F4"},
    };
    for (const auto& [page, gtk] : cases) {
        auto got = gtk_accelerator(page);
        ASSERT_TRUE(got) << page << ": " << got.error();
        EXPECT_EQ(*got, gtk) << page;
    }
    EXPECT_EQ(gtk_accelerator("Hyper+Q").error(), "Unknown modifier in the accelerator Hyper+Q.");
    EXPECT_EQ(gtk_accelerator("").error(), "The accelerator  has no key.");
}

TEST(MenuModel, ReadsATreeAndRefusesBrokenOnes) {
    auto model = nlohmann::json::parse(R"({"id":"bar","kind":"menu","text":"","enabled":true,"items":[
        {"id":"file","kind":"submenu","text":"&File","enabled":true,"items":[
          {"id":"exit","kind":"item","text":"E&xit","enabled":true,"accelerator":"CmdOrCtrl+Q"},
          {"id":"s1","kind":"predefined","text":"","enabled":true,"item":"Separator"},
          {"id":"lock","kind":"check","text":"Loc&k","enabled":false,"checked":true}]}]})");
    auto root = read_menu_model(model);
    ASSERT_TRUE(root) << root.error();
    ASSERT_EQ(root->children.size(), 1u);
    const MenuNode& file = root->children[0];
    EXPECT_EQ(file.label, "_File");
    ASSERT_EQ(file.children.size(), 3u);
    EXPECT_EQ(file.children[0].accelerator, "<Control>q");
    EXPECT_EQ(file.children[1].predefined, "Separator");
    EXPECT_EQ(file.children[2].kind, MenuKind::Check);
    EXPECT_TRUE(file.children[2].checked);
    EXPECT_FALSE(file.children[2].enabled);

    const std::pair<const char*, const char*> bad[] = {
        {R"({"kind":"menu"})", "A menu entry needs an id."},
        {R"({"id":"a","kind":"menu","items":[{"id":"a","kind":"item"}]})", "Two menu entries have the id a."},
        {R"({"id":"a","kind":"window"})", "Unknown menu entry kind: window"},
        {R"({"id":"a","kind":"menu","items":{}})", "A menu's items must be a list."},
        {R"([1])", "A menu entry must be an object."},
    };
    for (const auto& [text, error] : bad) {
        auto got = read_menu_model(nlohmann::json::parse(text));
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), error);
    }
    nlohmann::json deep = {{"id", "0"}, {"kind", "menu"}};
    for (int i = 1; i < 12; ++i) deep = {{"id", std::to_string(i)}, {"kind", "submenu"}, {"items", {deep}}};
    EXPECT_EQ(read_menu_model(deep).error(), "The menu is nested too deep.");
}

}  // namespace
}  // namespace brelin
