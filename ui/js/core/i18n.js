// Translation for page modules, and the page's reading of the back end's English: activity labels, notes
// under an app and error texts become keys, so what the back end reports shows in the interface language.

const i18n = window.i18n;

// The texts made lately, with what made them, so that a message already on screen can be said again in
// another language (`again`). The oldest go once there are more than MADE_MAX.
const made = new Map();
const MADE_MAX = 1000;

/** The text of `key` in the language in force (English when it lacks one, else the key itself). */
export function L(key, params) {
  const text = i18n.t(key, params);
  made.delete(text);
  made.set(text, [key, params]);
  if (made.size > MADE_MAX) made.delete(made.keys().next().value);
  return text;
}

/**
 * A message shown earlier, in the language in force now: a text that L made lately is made again from its
 * key, a text of the back end is read again (`errText`); anything else stays as it is.
 */
export function again(message) {
  if (typeof message === "string" && made.has(message)) return L(...made.get(message));
  return errText(message);
}

/** Shortcut names adapted to the platform ("Ctrl+N" becomes "⌘N" on a Mac). */
export function keys(text) {
  return i18n.keys(text);
}

// The back end's exact error texts and their keys (without the "err." prefix).
export const ERROR_TEXTS = new Map(
  [
  ["Still working on the previous request. Press Esc to stop it.", "busy"],
  ["Still working on the previous request.", "busy_short"],
  ["The server sent an address that is not a web page.", "server_address"],
  ["No sign-in is in progress.", "no_signin"],
  ["A custom provider needs a name.", "provider_name"],
  ["Unknown provider", "provider_unknown"],
  ["A custom provider needs a base URL.", "provider_url"],
  ["Type /model-login first.", "login_first"],
  ["Fill in the name, address and model.", "clarifier_fields"],
  ["Enter the address as a web address, e.g. https://clarifier.example.com/v1", "clarifier_url"],
  ["Enter the API key.", "clarifier_key"],
  ["The address changed: enter the API key again.", "clarifier_key_again"],
  ["Enter the server address as a web address, e.g. https://brelin.example.com", "server_url"],
  ["Unknown mode.", "mode_unknown"],
  ["Give the folder a name using letters or digits.", "folder_name"],
  ["That file no longer exists.", "file_gone"],
  ["The file's data is missing.", "file_data"],
  ["Give the file a name, optionally with folders, without `..`.", "file_name"],
  ["Set the connector up first.", "connector_first"],
  ["That app is no longer available. Ask for it again.", "app_unavailable"],
  ["That app is no longer in the library.", "app_gone"],
  ["This app is marked completed. Mark it editable to change it.", "app_completed"],
  ["That file is empty.", "file_empty"],
  ["Enter a keyword.", "keyword"],
  ["Pick an HTML file.", "pick_html"],
  ["Discovering apps needs a Brelin server: this library is only on this computer.", "discover_server"],
  ["Ratings need a Brelin server.", "ratings_server"],
  ["That app is no longer public.", "app_not_public"],
  ["That version no longer exists.", "version_gone"],
  ["Sharing needs a Brelin server: this library is only on this computer.", "share_server"],
  ["There is nothing left to restore.", "nothing_restore"],
  ["No provider configured. Type /model-login to choose one.", "no_provider"],
  ["No model selected. Type /model to pick one.", "no_model"],
  ["Your account has no access to the model.", "role_no_model"],
  ["Your account cannot create new apps. Open one from /discover to use or change it.", "role_no_create"],
  ["Only an administrator can change the model.", "role_model_locked"],
  ["You are out of Brelin credit. Ask your administrator to add more.", "out_of_credit"],
  ["Buy credit in the store you installed Brelin from.", "billing_store"],
  ["Sign in to your Brelin server first.", "billing_signin"],
  ["This server does not take payments.", "billing_off"],
  ["Confirm your email address before buying credit.", "billing_unconfirmed"],
  ["Guest accounts do not use the model, so they need no credit.", "billing_guest"],
  ["The server sets no model for your account. Ask an administrator.", "role_no_server_model"],
  ["Confirm your email address first: open the link we mailed you when you created your account.", "unconfirmed"],
  ["Your account cannot change apps.", "role_no_change"],
  ["Your account cannot use the Tools menu.", "role_no_tools"],
  ["That is not a file.", "not_file"],
  ["Programs and scripts are not opened from the database. Export it instead.", "no_exec"],
  ["Paths must be relative to the folder, without `..`.", "path_relative"],
  ["Invalid path.", "path_invalid"],
  ["That path leads outside the shared folder.", "path_outside"],
  ["A stored secret is damaged.", "secret_damaged"],
  ["The password data is missing from the database.", "password_missing"],
  ["Wrong password.", "wrong_password"],
  ["Use a password of at least 8 characters.", "password_short"],
  ["Enter an address or a search.", "address_empty"],
  ["Only http and https addresses can be opened.", "address_scheme"],
  ["The browser is not open.", "browser_closed"],
  ["Stopped after too many steps.", "too_many_steps"],
  ["signed_out", "signed_out"],
  ["Only https links can be opened.", "https_only"],
  ["The server gives you no model login.", "no_model_login"],
  ["Enter the base URL first.", "base_url_first"],
  ["The server sets the model.", "server_sets_model"],
  ["Ask a question is turned off on this server.", "chat_off"],
  ["Sharing design systems needs a Brelin server.", "ds_share_server"],
  ["That design system no longer exists.", "ds_gone"],
  ["A layout needs at least two windows. Open another one beside the app first, for example with “clock /w”.", "layout_windows_hint"],
  ["A layout needs at least two windows.", "layout_windows"],
  ["This is not a Brelin layout file.", "layout_file"],
  ["The name cannot be empty.", "name_empty"],
  ["Give the copy a different name.", "copy_name_differs"],
  ["The model did not suggest a name.", "no_name_suggested"],
  ["That screenshot cannot be saved.", "screenshot_save"],
  ["Stars are 1 to 5.", "stars_range"],
  ["Pick some stars or write a few words first.", "feedback_empty"],
  ["Write the request to test.", "prompt_test_empty"],
  ["Ratings are turned off on this server.", "ratings_off"],
  ["Sign in to your Brelin account to publish an app.", "publish_signin"],
  ["That is not a web address.", "web_address"],
  ["Only web addresses can be opened in the browser.", "web_only"],
  ["That is not an email address.", "email_address"],
  ["Write your name.", "needs_name"],
  ["Creating an account needs an invite code. Ask whoever runs this server for one.", "needs_invite"],
  ["Only email addresses can be opened in the email app.", "email_only"],
  ["The built-in SoundFont cannot be deleted.", "sf_builtin"],
  ["No speech model by that name.", "speech_unknown"],
  ["Sharing themes needs a Brelin server.", "theme_share_server"],
  ["The dropped file has no name.", "drop_no_name"],
  ["The dropped file's contents did not arrive.", "drop_no_data"],
  ["This is not a zip file, or it is damaged.", "zip_bad"],
  ["The zip unpacks to too much.", "zip_big"],
  ["Only HEIC files can be converted.", "heic_only"],
  ["The connector changed while you were reviewing it. Review it again.", "connector_changed"],
  ["Save the settings first.", "save_settings_first"],
  ["That database no longer exists.", "db_gone"],
  ["Only CSV and Excel files can be linked to a database.", "db_link_kind"],
  ["Only CSV and Excel files can become a database.", "db_kind"],
  ["Only web and email addresses can be opened.", "open_kind"],
  ["Could not prepare the PDF.", "pdf_prepare"],
  ["The PDF could not be made.", "pdf_failed"],
  ["Making the PDF took too long.", "pdf_slow"],
  ["The PDF could not be written there.", "pdf_write"],
  ["A system prompt cannot be empty.", "prompt_empty"],
  ["Give the prompt a name.", "prompt_name"],
  ["Built-in prompts cannot be deleted.", "prompt_builtin"],
  ["Give the copy a name.", "copy_name"],
  ["A built-in design system cannot be shared. Copy it to make your own.", "ds_builtin_share"],
  ["Not a name a SoundFont can have.", "sf_name"],
  ["The MCP server is not running.", "mcp_not_running"],
  ["Local MCP servers are not available in the Mac App Store version of Brelin.", "mcp_local_mas"],
  ["Give the group a name.", "group_name_missing"],
  ["A group's name can have at most 60 characters.", "group_name_long"],
  ["A group's name cannot have control characters.", "group_name_chars"],
  ["Only the group's owner can do that.", "group_owner_only"],
  ["This group is full.", "group_full"],
  ["Invite at most 20 people at a time.", "group_too_many_addresses"],
  ["You have made as many groups as one person can (50).", "group_too_many"],
  ["The owner cannot leave the group; delete it instead.", "group_owner_leave"],
  ["Write the email address of the person who made the group.", "group_owner_email"],
  ["You have asked to join too many groups that have not answered yet.", "group_too_many_requests"],
  ["This group's gallery is full (300 apps).", "group_gallery_full"],
  ["Only whoever shared it, or the group's owner, can take it out.", "group_unshare_owner"],
  ["That app is no longer in your library.", "group_app_gone"],
  ["Not found.", "group_gone"],
  ["Groups need a Brelin server: this library is only on this computer.", "groups_server"],
  ["Your account cannot use groups.", "role_no_groups"],
  ].map(([text, key]) => [text, "err." + key]),
);

// Tried in order after the exact texts; the first match wins and fills {a} and {b} from its groups.
export const ERROR_PATTERNS = [
  [/^Could not save settings: ([\s\S]*)$/, "could_not_save_settings"],
  [/^Could not store the key in the OS keychain: ([\s\S]*)$/, "could_not_store_key"],
  [/^Could not list models: ([\s\S]*)$/, "could_not_list_models"],
  [/^Could not connect: ([\s\S]*)$/, "could_not_connect"],
  [/^Could not restart: ([\s\S]*)$/, "could_not_restart"],
  [/^Could not save the system prompt: ([\s\S]*)$/, "could_not_save_prompt"],
  [/^Could not save: ([\s\S]*)$/, "could_not_save"],
  [/^Could not export: ([\s\S]*)$/, "could_not_export"],
  [/^Could not import: ([\s\S]*)$/, "could_not_import"],
  [/^Could not read the file: ([\s\S]*)$/, "could_not_read"],
  [/^Could not open the file: ([\s\S]*)$/, "could_not_open_file"],
  [/^Could not open the browser view: ([\s\S]*)$/, "could_not_open_browser"],
  [/^([\s\S]+) needs an API key\.$/, "needs_key"],
  [/^Effort must be one of: ([\s\S]*)$/, "effort_values"],
  [/^Unsupported language: ([\s\S]*)$/, "language_unsupported"],
  [/^([\s\S]+) is not a folder\.$/, "not_folder"],
  [/^(?:That file|File) is too large \((\d+) bytes\)\.$/, "too_large"],
  [/^No stored file with id (\d+)\.$/, "no_stored_file"],
  [/^The folder `([\s\S]+?)` is not available: ([\s\S]*)$/, "folder_unavailable"],
  [/^The OS keychain is not available \(([\s\S]*)\)\. Set a password in \/security to store secrets\.$/, "keychain_set_password"],
  [/^The OS keychain is not available \(([\s\S]*)\)\.$/, "keychain"],
  [/^Not a valid address: ([\s\S]*)$/, "address_invalid"],
  [/^The model declined this request( \([\s\S]*\))?\.$/, "model_declined"],
  [/^Unknown browser action `([\s\S]*)`\.$/, "browser_action"],
  [/^the API server at (\S+) answered 429\b/, "server_busy"],
  [/^the API server at (\S+) answered 50[234]\b/, "server_down"],
  [/You cannot rate your own app\./, "rate_own"],
  [/A rating is 1 to 5 stars\./, "rate_range"],
  [/Your account cannot create new apps\./, "role_no_create"],
  [/Your account cannot share apps\./, "role_no_share"],
  [/Your account cannot change apps\./, "role_no_change"],
  [/Your account cannot use the Tools menu\./, "role_no_tools"],
  [/^You already have a group called ([\s\S]+)\.$/, "group_name_taken"],
  [/Your account cannot change themes or design systems\./, "role_no_design"],
  [/That invite code does not exist\./, "invite_unknown"],
  [/That invite code has already been used\./, "invite_used"],
  [/That invite code has expired\./, "invite_expired"],
  [/That invite code has been withdrawn\./, "invite_revoked"],
  // A model request the provider refused for its key: the status and the provider's own words.
  [/^(40[13]) ([\s\S]*)$/, "model_key_refused"],
].map(([pattern, key]) => [pattern, "err." + key]);

/** The raw text of a failure: an error object's message, else the value as text. */
export function rawErr(e) {
  return e && typeof e === "object" && "message" in e ? String(e.message) : String(e);
}

/** A failure as the person should read it, in the interface language; unknown texts as they came. */
export function errText(e) {
  const raw = rawErr(e);
  const key = ERROR_TEXTS.get(raw);
  if (key) return L(key);
  for (const [pattern, patternKey] of ERROR_PATTERNS) {
    const m = pattern.exec(raw);
    if (m) return L(patternKey, { a: m[1] ?? "", b: m[2] ?? "" });
  }
  return raw;
}

/** An activity label of the back end ("Thinking…") in the interface language; unknown labels unchanged. */
export function actLabel(label) {
  const key = "act." + label;
  const text = L(key);
  return text === key ? label : text;
}

/** A note that the back end wrote under an app, in the interface language. */
export function noteText(text) {
  let note = String(text);
  // The long library note goes first, so it is never half translated through its first sentence.
  const anywhere = (sentence, key) => {
    note = note.replace(sentence, () => L(key));
  };
  anywhere("Opened from your library. Type `/rebuild` to generate a fresh one.", "note.opened_library");
  anywhere("Opened from your library.", "note.opened_library_short");
  anywhere("(The response hit the output limit and was cut short.)", "note.cut_short");
  note = note.replace(/^Version (\d+) is now the current app\.$/, (_, n) => L("note.version_current", { n }));
  note = note.replace(/^Deleted\. Version (\d+) is now the current app\.$/, (_, n) => L("note.deleted_version", { n }));
  note = note.replace(/^Opened `([\s\S]*)`\. It is in your library now\.$/, (_, file) => L("note.opened_file", { file }));
  anywhere("Copied from a shared app. It is in your library now.", "note.copied_shared");
  note = note.replace(/^Restored\.$/, () => L("note.restored"));
  note = note.replace(/^Opened “([\s\S]*)” in window (\d+)\.$/, (_, title, index) => L("note.opened_window", { title, index }));
  return note;
}

// The system's language now; the boot applies the saved one once it has the status. The second call adapts
// the shortcut names of the English markup, which `set` leaves alone when English is already in force.
i18n.set(i18n.detect());
i18n.apply();
