/*
 * Turns the arguments of a send request into a finished message and hands it to the SMTP session.
 * send_mail first calls build_outgoing_mail, which checks recipients, subject, body and the
 * person's own address before it creates the GMime message, then smtp_transport, and connects
 * after both have succeeded. Addresses pass through parse_mailbox, so those in the SMTP envelope
 * hold no spaces, line breaks or angle brackets.
 */
#include "core/connectors/email/send.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/email/message.hpp"
#include "core/connectors/email/smtp.hpp"

namespace brelin::mail {

namespace {

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Stricter than GMime's parser, because the address is later written between angle brackets in
// SMTP commands, where a space, control byte or bracket would change the command. Bytes from 0x80
// up pass. The "@" needs text on both sides: "@b.org" and "a@" fail.
bool plain_address(std::string_view address) {
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' ||
            c == '"' || c == '\\')
            return false;
    return true;
}

std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
    if (text.empty() || has_line_break(text)) return std::nullopt;
    ensure_gmime();
    std::string copy(text);
    InternetAddressList* list = internet_address_list_parse(nullptr, copy.c_str());
    if (!list) return std::nullopt;
    std::optional<Mailbox> out;
    if (internet_address_list_length(list) == 1) {
        InternetAddress* address = internet_address_list_get_address(list, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            // Both pointers belong to the list, so the strings are copied into the Mailbox before
            // the list is released below.
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            const char* name = internet_address_get_name(address);
            if (addr && valid_utf8(addr) && plain_address(addr))
                out = Mailbox{name ? utf8_lossy(name) : std::string(), addr};
        }
    }
    g_object_unref(list);
    // A bare address must be all of the text; a named one must end with the address in angle brackets.
    if (out && out->name.empty() && text != out->address && !(text.starts_with('<') && text.ends_with('>')))
        return std::nullopt;
    if (out && !out->name.empty() && !text.ends_with(">")) return std::nullopt;
    return out;
}

// A missing key, a value that is not an array and arguments that are not an object give an empty
// list, not an error; build_outgoing_mail then accepts that for cc and bcc but not for to.
std::expected<std::vector<Mailbox>, std::string> recipient_list(const Json& arguments, const char* key) {
    std::vector<Mailbox> out;
    if (!arguments.is_object()) return out;
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_array()) return out;
    for (const Json& element : *found) {
        // An element that is not a string becomes empty text, which parse_mailbox refuses, so a
        // number in the array is reported instead of skipped.
        std::string text = element.is_string()
                               ? std::string(trim_white(element.get_ref<const std::string&>()))
                               : std::string();
        auto mailbox = parse_mailbox(text);
        if (!mailbox) return std::unexpected(fmt::format("`{}` is not a valid email address.", text));
        out.push_back(std::move(*mailbox));
    }
    return out;
}

std::expected<OutgoingMail, std::string> build_outgoing_mail(const MailSettings& settings,
                                                             const Json& arguments) {
    OutgoingMail mail;
    for (auto [list, key] :
         {std::pair{&mail.to, "to"}, std::pair{&mail.cc, "cc"}, std::pair{&mail.bcc, "bcc"}}) {
        auto read = TRY(recipient_list(arguments, key));
        *list = std::move(read);
    }
    if (mail.to.empty()) return std::unexpected("Give at least one recipient in `to`.");
    // The limit covers the three lists together and duplicates count: 30 in to, 15 in cc and 6 in
    // bcc make 51 and fail.
    if (mail.to.size() + mail.cc.size() + mail.bcc.size() > 50)
        return std::unexpected("At most 50 recipients.");
    const Json empty;
    // Returns a reference to the element or to the null `empty`, so a missing key fails the
    // is_string tests below just like a value of the wrong type.
    auto value = [&](const char* key) -> const Json& {
        if (!arguments.is_object()) return empty;
        auto found = arguments.find(key);
        return found == arguments.end() ? empty : *found;
    };
    std::string subject = value("subject").is_string()
                              ? std::string(trim_white(value("subject").get_ref<const std::string&>()))
                              : "";
    if (subject.empty() || has_line_break(subject)) return std::unexpected("Give a one-line `subject`.");
    if (!value("body").is_string()) return std::unexpected("Give the message `body`.");
    std::string in_reply_to =
        value("in_reply_to").is_string()
            ? std::string(trim_white(value("in_reply_to").get_ref<const std::string&>()))
            : "";
    if (has_line_break(in_reply_to)) return std::unexpected("Give a one-line `in_reply_to`.");
    auto own = parse_mailbox(settings.address);
    if (!own || !own->name.empty() || own->address != settings.address)
        return std::unexpected("Your own email address is not valid; fix it in /connectors.");

    ensure_gmime();
    GMimeMessage* message = g_mime_message_new(TRUE);
    std::string sender_name = one_line(settings.display_name);
    g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM,
                               sender_name.empty() ? nullptr : sender_name.c_str(), own->address.c_str());
    for (const Mailbox& m : mail.to)
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, m.name.empty() ? nullptr : m.name.c_str(),
                                   m.address.c_str());
    for (const Mailbox& m : mail.cc)
        g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_CC, m.name.empty() ? nullptr : m.name.c_str(),
                                   m.address.c_str());
    g_mime_message_set_subject(message, subject.c_str(), "utf-8");
    if (!in_reply_to.empty()) {
        g_mime_object_set_header(GMIME_OBJECT(message), "In-Reply-To", in_reply_to.c_str(), "utf-8");
        g_mime_object_set_header(GMIME_OBJECT(message), "References", in_reply_to.c_str(), "utf-8");
    }
    GDateTime* now = g_date_time_new_now_utc();
    g_mime_message_set_date(message, now);
    g_date_time_unref(now);
    std::string domain = own->address.substr(own->address.rfind('@') + 1);
    char* id = g_mime_utils_generate_message_id(domain.c_str());
    g_mime_message_set_message_id(message, id);
    g_free(id);
    GMimeTextPart* body = g_mime_text_part_new_with_subtype("plain");
    std::string text = utf8_lossy(value("body").get_ref<const std::string&>());
    g_mime_text_part_set_text(body, text.c_str());
    g_mime_text_part_set_charset(body, "utf-8");
    // The encoding is chosen by scanning the content, so the text must be set first. The 7-bit
    // constraint makes non-ASCII text go out as quoted-printable or base64, which servers without
    // 8-bit support can carry.
    g_mime_part_set_content_encoding(GMIME_PART(body), g_mime_part_get_best_content_encoding(
                                                           GMIME_PART(body), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_message_set_mime_part(message, GMIME_OBJECT(body));
    // The message holds its own reference to the part, so this one can be given up here.
    g_object_unref(body);
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    char* written = g_mime_object_to_string(GMIME_OBJECT(message), options);
    g_mime_format_options_free(options);
    g_object_unref(message);
    if (!written) return std::unexpected("The message could not be written.");
    mail.message = written;
    g_free(written);
    return mail;
}

std::expected<Json, std::string> send_mail(const MailSettings& settings, const Json& arguments,
                                           std::shared_ptr<MailCancel> cancel) {
    auto mail = TRY(build_outgoing_mail(settings, arguments));
    auto transport = TRY(smtp_transport(settings));
    SmtpEnvelope envelope;
    envelope.from = settings.address;
    Json to = Json::array();
    // Bcc recipients go into the envelope, so the server is asked to deliver to them although the
    // message does not name them. The reported `to` list leaves out cc and bcc.
    for (const auto* list : {&mail.to, &mail.cc, &mail.bcc})
        for (const Mailbox& m : *list) envelope.recipients.push_back(m.address);
    for (const Mailbox& m : mail.to) to.push_back(m.address);
    envelope.data = std::move(mail.message);
    if (auto sent = smtp_session(transport, &envelope, std::move(cancel)); !sent)
        return std::unexpected(fmt::format("Sending failed: {}", sent.error().text));
    return Json{{"sent", true}, {"to", std::move(to)}};
}

}  // namespace brelin::mail
