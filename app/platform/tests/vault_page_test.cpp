// The vault's cards in the real WebKitGTK web view against the real IPC entry: a library with a start-up
// password boots to the unlock card, which refuses a wrong password, ignores Escape, and lets the boot go on
// with the right one or after a confirmed reset; the security card sets and removes the password. (The page's
// browser mode never locks, so these run only here.)
//
// ctest runs each test in a process of its own.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/input.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "app/tests/memory_credentials.hpp"
#include "app/vault/vault_password.hpp"
#include "base/sealed.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// Compared with innerHTML, not textContent, so the markup around the command is part of the
// expected text. The tests take it as proof that the boot ran to its end.
constexpr const char* kBootCaption = "Type <code>/model-login</code> to connect a model.";

// The caption once the boot has settled and no card is shown, else "".
constexpr const char* kSettledCaption = R"JS((() => {
  const app = document.getElementById("app");
  const caption = document.getElementById("caption");
  if (!document.getElementById("overlay").hidden) return "";
  if (!app || app.classList.contains("booting") || !caption || caption.hidden) return "";
  return caption.querySelector(".text").innerHTML;
})())JS";

// Each test gets a fresh entry and credential store from SetUp, but no window: the test calls
// show_page itself. That leaves room to lock the library or fill the store first, since the page
// begins its boot as soon as its window is made.
class VaultPage : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // so it must cope with a layer that was never made.
    void SetUp() override {
        if (!g_getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_TRUE(real.ready());
        // Both variables change what protects the passwords, as the last test shows, so a value
        // inherited from the shell would change the expected states and texts. They are cleared
        // before open_vault for that reason.
        g_unsetenv("MOXALT_NO_KEYCHAIN");
        g_unsetenv("MOXALT_VAULT_KEY");
        // The in-memory store has to be in place before open_vault, so that the vault is opened
        // against it.
        real.app->services.credentials = credentials;
        open_vault(*real.app);
    }
    // The window and its layer go before the fixture's other members, because the layer's callback
    // uses `real` through `this`.
    void TearDown() override {
        if (views) views->destroy(kMainWindow.label);
        views.reset();
    }

    void show_page() {
        // The layer is given the store itself to serve pages from; being static, it outlives the
        // layer of the test.
        static AssetStore assets(embedded_assets());
        auto made = WebViews::make(assets, [this](IpcRequest request, IpcReply reply) {
            real.call(std::move(request), std::move(reply));
        });
        ASSERT_TRUE(made.has_value()) << made.error();
        views = std::move(*made);
        // Set before the window is created, so that calls made by the page during its boot already
        // find the layer.
        real.app->services.web_views = views.get();
        WindowSpec spec;
        spec.label = std::string(kMainWindow.label);
        spec.url = std::string(kHostPageOrigin) + "/" + std::string(kMainWindow.page);
        ASSERT_NE(views->create(spec), nullptr);
        view = views->view(kMainWindow.label);
        skip_first_run_intro(view);
        ASSERT_NE(view, nullptr);
    }

    // Waits until the script's value equals `expected`; gives the last value seen.
    std::string wait_for_value(const char* script, const std::string& expected) {
        // The value is kept outside the lambda so that a timeout still returns what the page last
        // showed, and the caller's comparison prints it. A script that fails reads "(failed)",
        // which can't be mistaken for an empty result.
        std::string value;
        run_until([&] {
            value = evaluate(view, script).value_or("(failed)");
            return value == expected;
        });
        return value;
    }
    // A missing element and a hidden one both give "". Only the element's own hidden flag counts,
    // so text inside a hidden overlay is still returned. The selector is pasted into a
    // single-quoted script string and must hold no single quote itself.
    std::string text_of(const std::string& selector) {
        const std::string script = "(() => { const e = document.querySelector('" + selector +
                                   "'); return e && !e.hidden ? e.textContent : ''; })()";
        return evaluate(view, script.c_str()).value_or("(failed)");
    }
    std::string wait_for_text(const std::string& selector, const std::string& expected) {
        std::string value;
        run_until([&] {
            value = text_of(selector);
            return value == expected;
        });
        return value;
    }
    // The function wrapper keeps names local to one call, and the final 1 gives evaluate a plain
    // value. The result is dropped: a script that throws shows up only in the check that follows.
    void run(const std::string& script) {
        evaluate(view, ("(() => {" + script + "; return 1; })()").c_str());
    }

    // Puts a password into the library, as at a start after it was set.
    void lock_with(const char* password) {
        // The current password is empty because none is set yet. Setting one leaves the vault
        // open, so it is opened a second time to reach the locked state of a new start.
        ASSERT_TRUE(set_vault_password(*real.app, "", password).has_value());
        open_vault(*real.app);
        // The first flag says a password is set, the second that the vault is locked: {true, true}
        // here, {true, false} once unlocked, {false, false} with no password.
        ASSERT_EQ(vault_state(*real.app), (VaultStatus{true, true, std::nullopt}));
    }

    std::shared_ptr<testing::MemoryCredentialStore> credentials =
        std::make_shared<testing::MemoryCredentialStore>();
    // Declared before `views`, so even without TearDown it would be destroyed after the layer that
    // calls into it.
    RealEntry real;
    std::unique_ptr<WebViews> views;
    // Borrowed from `views`; not valid once the main window is destroyed.
    WebKitWebView* view = nullptr;
};

TEST_F(VaultPage, ALockedLibraryBootsToTheUnlockCard) {
    lock_with("correct horse");
    show_page();
    ASSERT_EQ(
        wait_for_value("String(!!document.querySelector('#overlay:not([hidden]) #vault-password'))", "true"),
        "true");
    EXPECT_EQ(text_of("#card h2"), "Unlock saved passwords");
    // The password field has the focus, and keeps it against the message box's autofocus.
    EXPECT_EQ(wait_for_value("String(document.activeElement && document.activeElement.id)", "vault-password"),
              "vault-password");
    run("document.getElementById('input').focus()");
    EXPECT_EQ(wait_for_value("String(document.activeElement && document.activeElement.id)", "vault-password"),
              "vault-password");

    // requestSubmit fires the form's submit event, which a plain submit() would skip, so the
    // page's own handler runs.
    run("document.getElementById('vault-password').value = 'wrong horse';"
        "document.querySelector('.vault-unlock').requestSubmit()");
    EXPECT_EQ(wait_for_text("#card .card-error", "Wrong password."), "Wrong password.");
    // The card's message alone would not show that the vault itself stayed shut.
    EXPECT_TRUE(vault_state(*real.app).locked);

    // Escape, typed as the person types it, leaves the card where it is.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    press_key(GTK_WIDGET(view), GDK_KEY_Escape);
    // There is no event to wait for when nothing should happen, so the main loop runs for 300 ms
    // to give a wrongly closing card time to close.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    run_until([&] { return std::chrono::steady_clock::now() > settled; });
    EXPECT_EQ(evaluate(view, "String(document.getElementById('overlay').hidden)").value_or(""), "false");
    EXPECT_EQ(text_of("#card h2"), "Unlock saved passwords");

    run("document.getElementById('vault-password').value = 'correct horse';"
        "document.querySelector('.vault-unlock').requestSubmit()");
    // kSettledCaption gives "" while the overlay shows, so a match also proves that the card is
    // gone.
    EXPECT_EQ(wait_for_value(kSettledCaption, kBootCaption), kBootCaption);
    EXPECT_EQ(vault_state(*real.app), (VaultStatus{true, false, std::nullopt}));
}

TEST_F(VaultPage, ForgotResetsAfterConfirming) {
    // Stored before the reset so that there is something to erase: the list must be non-empty
    // after Cancel and empty after the confirmed reset.
    ASSERT_TRUE(
        real.app->store->set_connector_values("mail", {{"host", "imap.example.com", false}}).has_value());
    lock_with("correct horse");
    show_page();
    ASSERT_EQ(wait_for_value("String(!!document.querySelector('#overlay:not([hidden]) .forgot'))", "true"),
              "true");
    run("document.querySelector('#card .forgot').click()");
    // The paragraph is read only after the heading has changed; read sooner, it could still be the
    // unlock card's.
    ASSERT_EQ(wait_for_text("#card h2", "Reset the saved passwords?"), "Reset the saved passwords?");
    EXPECT_NE(text_of("#card p").find("connector"), std::string::npos);
    EXPECT_NE(text_of("#card p").find("privacy"), std::string::npos);

    // Cancel goes back to the password; nothing was erased.
    run("document.querySelector('#card .cancel').click()");
    ASSERT_EQ(wait_for_text("#card h2", "Unlock saved passwords"), "Unlock saved passwords");
    EXPECT_FALSE(real.app->store->connector_states().value().empty());

    run("document.querySelector('#card .forgot').click()");
    ASSERT_EQ(wait_for_text("#card h2", "Reset the saved passwords?"), "Reset the saved passwords?");
    run("document.querySelector('#card .reset').click()");
    EXPECT_EQ(wait_for_value(kSettledCaption, kBootCaption), kBootCaption);
    EXPECT_EQ(vault_state(*real.app), (VaultStatus{false, false, std::nullopt}));
    EXPECT_TRUE(real.app->store->connector_states().value().empty());
}

TEST_F(VaultPage, TheSecurityCardSetsAndRemovesThePassword) {
    show_page();
    ASSERT_EQ(wait_for_value(kSettledCaption, kBootCaption), kBootCaption);
    ASSERT_TRUE(send_from_message_box(view, "/security"));
    ASSERT_EQ(wait_for_text("#card .mode", "Passwords saved in Brelin are protected by the system keychain."),
              "Passwords saved in Brelin are protected by the system keychain.");

    // Leaves the current-password field alone, as no password is set at either call.
    const auto submit = [&](const char* fresh, const char* again) {
        run(std::string("document.getElementById('security-new').value = '") + fresh + "';" +
            "document.getElementById('security-again').value = '" + again + "';" +
            "document.querySelector('#card form').requestSubmit()");
    };
    // The two differ only in the case of the last letter, so a comparison that ignores case would
    // fail here.
    submit("correct horse", "correct horsE");
    EXPECT_EQ(wait_for_text("#card .card-note", "The two new passwords differ."),
              "The two new passwords differ.");
    EXPECT_FALSE(vault_state(*real.app).password);

    submit("correct horse", "correct horse");
    EXPECT_EQ(wait_for_text("#card .card-note", "The start-up password is set."),
              "The start-up password is set.");
    // Setting a password does not lock the running session: the state is {true, false}, and only
    // opening the vault again would lock it.
    EXPECT_EQ(vault_state(*real.app), (VaultStatus{true, false, std::nullopt}));
    EXPECT_EQ(real.app->store->meta_get("vault_mode"), "password");

    run("document.getElementById('security-current').value = 'correct horse';"
        "document.querySelector('#card .remove').click()");
    const std::string removed =
        "The start-up password is removed: the system keychain protects saved passwords again.";
    EXPECT_EQ(wait_for_text("#card .card-note", removed), removed);
    EXPECT_EQ(vault_state(*real.app), (VaultStatus{false, false, std::nullopt}));

    // Escape closes this card.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    press_key(GTK_WIDGET(view), GDK_KEY_Escape);
    EXPECT_EQ(wait_for_value("String(document.getElementById('overlay').hidden)", "true"), "true");
}

TEST_F(VaultPage, TheSecurityCardNamesWhatProtectsThePasswords) {
    struct Case {
        const char* no_keychain;  // MOXALT_NO_KEYCHAIN, or none
        bool key_variable;        // MOXALT_VAULT_KEY holds a key
        std::string mode;
    };
    // The second row turns the keychain off and gives a key, so the card must name the variable.
    // The third clears both, which also checks that nothing lingers from the rows before.
    const Case cases[] = {
        {"1", false,
         "Passwords saved in Brelin are not protected: the system keychain cannot be used, so none can be "
         "saved."},
        {"1", true,
         "Passwords saved in Brelin are protected by the key in the MOXALT_VAULT_KEY environment variable."},
        {nullptr, false, "Passwords saved in Brelin are protected by the system keychain."},
    };
    show_page();
    ASSERT_EQ(wait_for_value(kSettledCaption, kBootCaption), kBootCaption);
    // The page is loaded once and stays; each row changes the environment, opens the vault again
    // and then opens a new card, whose text must follow.
    for (const Case& c : cases) {
        if (c.no_keychain)
            g_setenv("MOXALT_NO_KEYCHAIN", c.no_keychain, TRUE);
        else
            g_unsetenv("MOXALT_NO_KEYCHAIN");
        if (c.key_variable)
            g_setenv("MOXALT_VAULT_KEY", key_text(SecretKey::random()).c_str(), TRUE);
        else
            g_unsetenv("MOXALT_VAULT_KEY");
        // Must come after the environment is set and before the card is asked for, or the card
        // could describe the previous row.
        open_vault(*real.app);
        ASSERT_TRUE(send_from_message_box(view, "/security"));
        EXPECT_EQ(wait_for_text("#card .mode", c.mode), c.mode);
        // The keychain is never named as the protection while it cannot be used.
        if (c.no_keychain)
            EXPECT_EQ(text_of("#card .mode").find("protected by the system keychain"), std::string::npos);
        // The card is closed, and seen to be closed, before the next row types into the message
        // box and reads the mode, so an old card's text is not taken for the new one's.
        run("document.querySelector('#card .close').click()");
        EXPECT_EQ(wait_for_value("String(document.getElementById('overlay').hidden)", "true"), "true");
    }
    g_unsetenv("MOXALT_NO_KEYCHAIN");
    g_unsetenv("MOXALT_VAULT_KEY");
}

}  // namespace
}  // namespace brelin
