/*
 * Builds the text a person reads before allowing an operation. `approval_detail` picks a branch by
 * the operation's type and either formats the text in place or hands the operation to one of the
 * helpers above it; `approval_last_line` stands apart and answers for commands alone. Both send
 * command text through `padding_shown`, so the card and the line beside its buttons show the same
 * notes in place of long blank runs. No state is kept between calls.
 */
#include "app/tools/sysop/approval_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/tools/exec/fs.hpp"
#include "base/blank.hpp"
#include "base/unicode.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

// Bounds a web request's body as well; a text that is cut ends with "…" on a line of its own.
constexpr std::size_t kContentShown = 600;  // characters of a file's new content on the card

std::string in_quotes(std::string_view text) {
    return fmt::format("\"{}\"", text);
}

// The path, and where it leads when a link on the way sends the write elsewhere.
std::string path_and_target(const std::filesystem::path& path) {
    // The form of `absolute` that does not throw: on failure it gives an empty path, so a target
    // that is not empty counts as different and is shown.
    std::error_code error;
    const std::filesystem::path target = write_destination(path);
    // `lexically_normal` folds "." and ".." by text alone and follows no link, so "/a/x/../b"
    // becomes "/a/b". A target that still differs is spelled out under the path.
    if (target == std::filesystem::absolute(path, error).lexically_normal()) return path.string();
    return fmt::format("{}\n(a link: this writes to {})", path.string(), target.string());
}

std::string write_file_detail(const sysop::WriteFile& op) {
    std::string shown = first_chars(op.content, kContentShown);
    // The shown text is a prefix of the content, so fewer bytes means something was left out; no
    // second count of characters is needed.
    const bool cut = shown.size() < op.content.size();
    return fmt::format("{}\n\n{}{}", path_and_target(op.path), shown, cut ? "\n…" : "");
}

// Runs of characters that show nothing, and lines made only of them, as the card shows them: each run of
// `kLongRun` or more as one short note, each stretch of two or more such lines as one note line, so that
// padding of any kind (spaces, no-break or ideographic spaces, zero-width characters, Hangul fillers, Braille
// blanks) never pushes what follows out of sight. Everything else is kept.
std::string padding_shown(std::string_view text) {
    // Seven spaces are copied as they are; eight become " [8 spaces] ".
    constexpr std::size_t kLongRun = 8;
    std::string out;
    // Blank lines met since the last line that was written; they are held back until it is known
    // how many follow each other.
    std::size_t blank_lines = 0;
    // Must run before a later line is written, or the held lines would be lost. "a\n\n\nb" holds
    // two lines and gives "a\n[2 blank lines]\nb"; a single held line becomes an empty one,
    // without its blank characters.
    auto flush_lines = [&] {
        if (blank_lines >= 2)
            out += fmt::format("[{} blank lines]\n", blank_lines);
        else if (blank_lines == 1)
            out += "\n";
        blank_lines = 0;
    };
    std::size_t start = 0;
    // `<=` gives one more pass for the empty piece after a final newline, and one for an empty
    // text. On the last piece `end` is the text's size, so `start` moves past it and the loop
    // ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::u32string line = utf8_decode(text.substr(start, end - start));
        const bool last = end == text.size();
        // An empty line counts as blank, since `all_of` holds for no elements. The last line takes
        // the other branch even when blank, because that is where the held lines are flushed.
        if (std::ranges::all_of(line, is_blank_looking) && !last) {
            ++blank_lines;
        } else {
            flush_lines();
            for (std::size_t at = 0; at < line.size();) {
                std::size_t run = 0;
                bool plain = true;  // only ASCII spaces and tabs
                while (at + run < line.size() && is_blank_looking(line[at + run])) {
                    plain = plain && (line[at + run] == U' ' || line[at + run] == U'\t');
                    ++run;
                }
                // The note counts characters, not bytes, and says "spaces" when the run holds
                // nothing but ASCII spaces and tabs; one other blank in it makes them "blank
                // characters".
                if (run >= kLongRun) {
                    out += fmt::format(" [{} {}] ", run, plain ? "spaces" : "blank characters");
                    at += run;
                } else if (run > 0) {
                    // A short run is written back character by character, so a no-break space
                    // stays one and indentation survives.
                    for (std::size_t i = 0; i < run; ++i) utf8_append(out, line[at + i]);
                    at += run;
                } else {
                    utf8_append(out, line[at++]);
                }
            }
            // The split removed the newline. The last piece had none, so none is added there.
            if (!last) out += '\n';
        }
        start = end + 1;
    }
    return out;
}

// A web request on its card: the method and address, then the headers it sends, then the body's size and its
// first characters.
std::string http_detail(const sysop::HttpRequest& op) {
    std::string out = fmt::format("{} {}", op.method, web::address_for_approval(op.url.href));
    std::string headers;
    if (op.headers && op.headers->is_object()) {
        // Only text values are sent (in this order); the card shows exactly those.
        for (auto it = op.headers->begin(); it != op.headers->end(); ++it)
            if (it.value().is_string())
                headers += fmt::format("\n{}: {}", padding_shown(it.key()),
                                       padding_shown(it.value().get<std::string>()));
    }
    // Each header entry starts with its own newline, so the title needs none after it; with no
    // text values the whole part is left out.
    if (!headers.empty()) out += "\n\nHeaders:" + headers;
    if (op.body) {
        // Padding is shortened before the cut, so blanks do not use up the characters shown: a
        // body of 1000 spaces and then a word gives " [1000 spaces] " and the word.
        const std::string body = padding_shown(*op.body);
        const std::string shown = first_chars(body, kContentShown);
        // The byte count is that of the body as sent, while the "…" depends on the shortened text,
        // the one that was cut.
        out += fmt::format("\n\nBody, {} byte{}:\n{}{}", op.body->size(), op.body->size() == 1 ? "" : "s",
                           shown, shown.size() < body.size() ? "\n…" : "");
    }
    return out;
}

// The reason is the model's own text and is introduced as such; one of white space alone drops
// that paragraph.
std::string tool_request_detail(const sysop::ToolRequest& op) {
    const std::string_view reason = trim_white(op.reason);
    return fmt::format(
        "The model asks for {}, which it was not given for this request.{}\n\nAllowing it only lets the "
        "model ask: "
        "each command it runs still needs your approval.",
        op.tool, reason.empty() ? std::string() : fmt::format("\n\nThe model says: {}", reason));
}

// Each clause appears when its field is set: id 7, name "sales" and `replace` read: Turn stored
// file #7 into a new SQLite database named "sales", replacing one of that name.
std::string convert_detail(const sysop::ConvertDatafileToDb& op) {
    return fmt::format("Turn stored file #{} into a new SQLite database{}{}", op.id,
                       op.name ? " named " + in_quotes(*op.name) : std::string(),
                       op.replace ? ", replacing one of that name" : "");
}

// The wording depends on which of name and user is filled. The reader `invites_create` refuses a
// request with neither, so for its operations the last branch has a name.
std::string invites_create_detail(const sysop::InvitesCreate& op) {
    std::string batch;
    if (!op.name.empty() && !op.user.empty())
        batch = fmt::format("Batch {}, for {}, to pass on to friends.", in_quotes(op.name), op.user);
    else if (!op.user.empty())
        batch = fmt::format("For {}, to pass on to friends.", op.user);
    else
        batch = fmt::format("Batch {}.", in_quotes(op.name));
    const std::string count = op.count == 1 ? "1 invite code" : fmt::format("{} invite codes", op.count);
    // The sentence below writes its own "$", so "$50" and "50" both read as $50.
    std::string_view credit = op.credit_usd;
    while (credit.starts_with('$')) credit.remove_prefix(1);
    return fmt::format(
        "{}. Each one makes a power-user account with ${} of model credit, once, within {} days.\n\n{}",
        count, credit, op.days, batch);
}

// Separators are skipped before the last four are taken, so "AB-12-3" gives "B123"; a code with
// four or fewer letters and digits is kept whole.
std::string code_ending(std::string_view code) {
    std::string kept;
    for (char c : code) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept += c;
    }
    return kept.size() > 4 ? kept.substr(kept.size() - 4) : kept;
}

}  // namespace

std::string approval_last_line(const SysOp& op) {
    constexpr std::size_t kTail = 160;  // characters of a long last line: its end is what matters
    const auto* run = std::get_if<sysop::RunCommand>(&op);
    if (run == nullptr) return {};
    // The last line that shows anything; blank lines after it change nothing.
    std::string_view rest = run->command;
    std::string_view line;
    bool more_lines = false;
    // Walks from the end: each pass takes what follows the last newline and, when that is blank,
    // drops it together with the newline. "make\n  \n" tries an empty line, then two spaces, then
    // stops at "make".
    for (;;) {
        const std::size_t newline = rest.rfind('\n');
        line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        const std::u32string points = utf8_decode(line);
        // The first line ends the search even when it is blank; without that test a command of
        // blank lines would loop for ever.
        if (!std::ranges::all_of(points, is_blank_looking) || newline == std::string_view::npos) {
            // Tells whether a line stands before the chosen one; blank lines dropped after it do
            // not count.
            more_lines = newline != std::string_view::npos;
            break;
        }
        rest = rest.substr(0, newline);
    }
    // Measured after padding is shortened and the ends trimmed, in code points, so the tail cannot
    // be cut inside a UTF-8 sequence.
    const std::u32string shown = utf8_decode(trim_white(padding_shown(line)));
    // A short command of one line is in full view on the card already.
    if (!more_lines && shown.size() <= kTail) return {};
    std::string out = shown.size() > kTail ? "…" : "";
    // With 200 characters the copy starts at index 40 and keeps the last 160 after the "…".
    for (std::size_t i = shown.size() > kTail ? shown.size() - kTail : 0; i < shown.size(); ++i)
        utf8_append(out, shown[i]);
    return out;
}

std::string approval_detail(const SysOp& op, ConnectorTools* connectors) {
    using namespace sysop;
    // The `if constexpr` chain compiles just the matching branch for each kind, so a branch may
    // use fields that other kinds lack. A kind with no branch of its own ends in the last `else`
    // and has an empty detail.
    return std::visit(
        [&](const auto& kind) -> std::string {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ReadFile> || std::is_same_v<Kind, ListDir>) {
                return kind.path.string();
            } else if constexpr (std::is_same_v<Kind, WriteFile>) {
                return write_file_detail(kind);
            } else if constexpr (std::is_same_v<Kind, HttpRequest>) {
                return http_detail(kind);
            } else if constexpr (std::is_same_v<Kind, RunCommand>) {
                // The command is not cut by length as file content is; just its padding is
                // shortened.
                const std::string shown = padding_shown(kind.command);
                return kind.cwd ? fmt::format("{}\n\nin {}", shown, kind.cwd->string()) : shown;
            } else if constexpr (std::is_same_v<Kind, OpenUrl>) {
                return web::address_for_approval(kind.url.href);
            } else if constexpr (std::is_same_v<Kind, FolderDelete>) {
                // Shows both the name under the shared folder and the real path, since the first
                // alone does not tell where the file lies.
                return fmt::format("{}\n\n{}", shared_folder_display_path(kind.target),
                                   kind.target.path.string());
            } else if constexpr (std::is_same_v<Kind, ToolRequest>) {
                return tool_request_detail(kind);
            } else if constexpr (std::is_same_v<Kind, DatabaseExists>) {
                return kind.name;
            } else if constexpr (std::is_same_v<Kind, ConvertDatafileToDb>) {
                return convert_detail(kind);
            } else if constexpr (std::is_same_v<Kind, VfileSave>) {
                // A save of content given in the call has no detail; one that reads a file names
                // that file and the stored name.
                if (!kind.from_path) return {};
                return fmt::format("Copy {} into the database as {}", kind.from_path->string(),
                                   in_quotes(kind.name));
            } else if constexpr (std::is_same_v<Kind, VfileOpen> || std::is_same_v<Kind, VfileDelete>) {
                return fmt::format("stored file #{}", kind.id);
            } else if constexpr (std::is_same_v<Kind, VfileExport>) {
                return fmt::format("stored file #{}\n\nto {}", kind.id, kind.path.string());
            } else if constexpr (std::is_same_v<Kind, MediaAccess>) {
                return "This app wants to record from your device.";
            } else if constexpr (std::is_same_v<Kind, SpeechModelDownload>) {
                return fmt::format(
                    "This app wants to listen to you, and that takes a speech model. Download {} ({} MB)? It "
                    "runs on "
                    "this computer: nothing you say leaves it. You can choose another in /speech.",
                    kind.model, kind.size / 1048576);
            } else if constexpr (std::is_same_v<Kind, MidiAccess>) {
                return kind.sysex ? "This app wants to play and listen to your MIDI devices, and to send and "
                                    "receive "
                                    "system exclusive messages, which can change how a device is set up."
                                  : "This app wants to play and listen to your MIDI devices.";
            } else if constexpr (std::is_same_v<Kind, InvitesCreate>) {
                return invites_create_detail(kind);
            } else if constexpr (std::is_same_v<Kind, InvitesRevoke>) {
                return fmt::format(
                    "Batch #{}: its unused codes stop working. Accounts made with it keep what they got.",
                    kind.id);
            } else if constexpr (std::is_same_v<Kind, InvitesRevokeCode>) {
                // The card gives the end of the code, not the whole of it.
                return fmt::format("The code ending {} stops working.", code_ending(kind.code));
            } else if constexpr (std::is_same_v<Kind, ConnectorToolCall>) {
                // Without connectors there is nobody to describe the call, and a call they give no
                // description for also ends as an empty text.
                if (!connectors) return {};
                return connectors->describe_call(kind).value_or("");
            } else {
                return {};
            }
        },
        op);
}

}  // namespace brelin
