/*
 * Decides which columns of a database or query result hold personal data, and of which category.
 * schema_tables grades schema columns by name, through classify_column, split_words and the rule
 * table. For a result, result_columns and column_origins read the names and sources out of its
 * JSON, and classify_result_columns combines them with the graded schema, the SQL text and, where
 * names say nothing, a sample of the values. The allow list is asked before anything else and the
 * protect list before a column is let go as not personal. The functions keep no state: the word
 * lists are constants and the rest is passed in.
 */
#include "core/privacy/column_classes.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <span>

#include "base/unicode.hpp"
#include "core/privacy/detectors.hpp"
#include "core/text/word_chars.hpp"

namespace brelin {
namespace {

using Words = std::span<const std::string_view>;
using Pair = std::pair<std::string_view, std::string_view>;
using Pairs = std::span<const Pair>;

// Counts text values that were really examined, not rows: rows without the column, with a value
// that is no string or with a blank one do not use up the sample.
constexpr std::size_t kValueSample = 50;

// Entries in these lists must be in the form split_words produces: lower case, with accented Latin
// letters folded and no separators. An entry such as "cartão" could never match, because the
// column's word arrives as "cartao".
constexpr std::string_view kEmailWords[] = {"email", "emails", "mail", "correio", "courriel"};
constexpr std::string_view kIbanWords[] = {"iban",           "nib",         "kontonummer",
                                           "rekeningnummer", "bankaccount", "accountnumber"};
// Pairs find two neighbouring words anywhere in a longer name: customer_bank_account_2 contains
// bank and account side by side. The joined entry bankaccount would match there only if it were
// the whole name.
constexpr Pair kIbanPairs[] = {{"account", "number"}, {"bank", "account"},    {"numero", "conta"},
                               {"conta", "bancaria"}, {"cuenta", "bancaria"}, {"numero", "cuenta"}};
// Words are compared whole, which makes short entries usable: "pan" does not match inside company.
constexpr std::string_view kCardWords[] = {"cardnumber", "creditcard", "pan"};
constexpr Pair kCardPairs[] = {
    {"card", "number"}, {"credit", "card"}, {"cc", "number"}, {"numero", "cartao"}, {"numero", "tarjeta"}};
constexpr std::string_view kIdWords[] = {
    "nif",   "nipc",         "vat",          "tin",       "ssn",      "nie",        "dni",
    "cif",   "bsn",          "niss",         "nss",       "passport", "passaporte", "pasaporte",
    "taxid", "contribuinte", "steuernummer", "steuerid",  "curp",     "nationalid", "idcard",
    "bi",    "rg",           "cpf",          "sofinummer"};
constexpr Pair kIdPairs[] = {{"tax", "id"},
                             {"tax", "number"},
                             {"tax", "no"},
                             {"national", "id"},
                             {"id", "card"},
                             {"identity", "card"},
                             {"social", "security"},
                             {"seguranca", "social"},
                             {"cartao", "cidadao"},
                             {"citizen", "card"},
                             {"numero", "contribuinte"},
                             {"numero", "fiscal"},
                             {"vat", "number"},
                             {"driving", "licence"},
                             {"driving", "license"},
                             {"drivers", "license"},
                             {"carta", "conducao"},
                             {"documento", "identidad"}};
constexpr std::string_view kPhoneWords[] = {
    "phone", "phones",    "telephone", "tel",   "telefone", "telemovel", "telefono",    "telefoon", "mobile",
    "cell",  "cellphone", "movil",     "handy", "fax",      "gsm",       "phonenumber", "mobil"};
constexpr std::string_view kBirthWords[] = {"birth",      "birthday",       "birthdate",      "dob",
                                            "nascimento", "nacimiento",     "geburtsdatum",   "geboortedatum",
                                            "naissance",  "datanascimento", "fechanacimiento"};
constexpr Pair kBirthPairs[] = {{"data", "nascimento"}, {"date", "birth"}, {"fecha", "nacimiento"}};
constexpr std::string_view kIpWords[] = {"ip", "ipaddress", "ipv4", "ipv6"};
constexpr Pair kIpPairs[] = {{"ip", "address"}, {"remote", "addr"}};
constexpr std::string_view kPostalWords[] = {"zip", "zipcode",      "postcode", "postal",   "postalcode",
                                             "plz", "postleitzahl", "cp",       "codpostal"};
constexpr Pair kPostalPairs[] = {{"codigo", "postal"}, {"cod", "postal"}, {"post", "code"}};
// address1 and address2 need entries of their own, because a digit after a letter does not start a
// new word; address_1 would be split and match by address.
constexpr std::string_view kAddressWords[] = {
    "address",   "addresses", "addr",    "morada", "moradas",   "endereco", "enderecos",
    "direccion", "domicilio", "adresse", "adres",  "anschrift", "street",   "rua",
    "calle",     "strasse",   "straat",  "rue",    "address1",  "address2", "residencia"};
constexpr std::string_view kNameWords[] = {
    "firstname", "lastname",  "surname", "surnames", "fullname", "username", "apelido",    "apelidos",
    "apellido",  "apellidos", "prenom",  "vorname",  "nachname", "voornaam", "achternaam", "middlename"};
// Too general to mean a person by themselves: product_name is not personal, customer_name is. They
// count only together with a qualifier from the next list.
constexpr std::string_view kBareNameWords[] = {"name", "names", "nome", "nombre", "nom", "naam"};
// Looked for among the words of the column and then among those of its table, which is why plural
// forms are listed: they let a plain name column in a table called customers match.
constexpr std::string_view kNameQualifiers[] = {
    "first",       "last",         "full",         "given",        "family",     "middle",      "maiden",
    "customer",    "customers",    "client",       "clients",      "cliente",    "clientes",    "user",
    "users",       "utilizador",   "utilizadores", "usuario",      "usuarios",   "employee",    "employees",
    "funcionario", "funcionarios", "empleado",     "empleados",    "person",     "persons",     "people",
    "pessoa",      "pessoas",      "persona",      "personas",     "contact",    "contacts",    "contacto",
    "contactos",   "contato",      "contatos",     "member",       "members",    "socio",       "socios",
    "patient",     "patients",     "paciente",     "pacientes",    "student",    "students",    "aluno",
    "alunos",      "alumno",       "alumnos",      "staff",        "owner",      "owners",      "guest",
    "guests",      "hospede",      "hospedes",     "kunde",        "kunden",     "klant",       "klanten",
    "mitarbeiter", "medewerker",   "medewerkers",  "worker",       "workers",    "driver",      "drivers",
    "author",      "authors",      "teacher",      "teachers",     "professor",  "professores", "doctor",
    "doctors",     "medico",       "medicos",      "buyer",        "seller",     "tenant",      "tenants",
    "inquilino",   "inquilinos",   "beneficiary",  "beneficiario", "holder",     "titular",     "responsavel",
    "responsable", "candidate",    "candidates",   "candidato",    "candidatos", "lead",        "leads",
    "subscriber",  "subscribers",  "account",      "accounts"};
// Free text, which may mention anyone. This list is consulted after the others, so message_email
// is an email and not a text column.
constexpr std::string_view kTextWords[] = {
    "notes",       "note",        "notas",       "nota",          "comment",     "comments",  "comentario",
    "comentarios", "observacoes", "observacao",  "observaciones", "observacion", "obs",       "remarks",
    "remark",      "bemerkung",   "bemerkungen", "opmerking",     "opmerkingen", "message",   "messages",
    "mensagem",    "mensagens",   "mensaje",     "mensajes",      "body",        "anotacoes", "anotacao",
    "diagnosis",   "diagnostico", "complaint",   "queixa",        "reclamacao"};
// Adding or removing a qualifier means changing this number as well, so a word lost by accident
// stops the build.
static_assert(std::size(kNameQualifiers) == 102);

// One row of the name table: a category with its single words, adjacent pairs and a text the joined words
// may contain.
struct NameRule {
    // The row owns nothing: its spans and views point into the constant arrays above, which live
    // as long as the program.
    PrivacyCategory category;
    Words words;
    Pairs pairs;
    // Empty means that the rule has no such test.
    std::string_view joined_contains;
};

// The first rule that matches wins, so the order is part of the result. ip_address has to meet the
// ip rule before the address rule, which would match its second word, and email_address depends on
// the same order. A new rule belongs ahead of any broader one that shares its words.
const NameRule kNameRules[] = {
    {PrivacyCategory::email, kEmailWords, {}, "email"},
    {PrivacyCategory::iban, kIbanWords, kIbanPairs, {}},
    {PrivacyCategory::card, kCardWords, kCardPairs, {}},
    {PrivacyCategory::id, kIdWords, kIdPairs, {}},
    {PrivacyCategory::phone, kPhoneWords, {}, "phone"},
    {PrivacyCategory::birth, kBirthWords, kBirthPairs, {}},
    {PrivacyCategory::ip, kIpWords, kIpPairs, {}},
    {PrivacyCategory::postal, kPostalWords, kPostalPairs, {}},
    {PrivacyCategory::address, kAddressWords, {}, {}},
    {PrivacyCategory::name, kNameWords, {}, {}},
};

bool listed_word(Words list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool any_listed(Words list, const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(),
                       [list](const std::string& w) { return listed_word(list, w); });
}

// Tries the cheapest and strictest forms first. The joined form finds names that were split
// although the list has them as one word: first_name becomes firstname. The last test finds a word
// inside a name written without any separator, as in workemailaddr.
bool matches_rule(const NameRule& rule, const std::vector<std::string>& words, const std::string& joined) {
    if (any_listed(rule.words, words) || listed_word(rule.words, joined)) return true;
    // Written as i + 1 < size because size - 1 would wrap around for an empty list. Order matters
    // within a pair: tax_id matches, id_tax does not.
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        for (const Pair& pair : rule.pairs)
            if (words[i] == pair.first && words[i + 1] == pair.second) return true;
    // The check for empty is needed: an empty text is found in any string, and the rule would
    // match each name it is asked about.
    return !rule.joined_contains.empty() && joined.find(rule.joined_contains) != std::string::npos;
}

// Goes from specific to vague: the rule table, then bare names with a qualifier, then free text.
// The table, when known, serves only to qualify a bare name.
std::optional<PrivacyCategory> category_by_name(std::optional<std::string_view> table,
                                                const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) joined += word;
    for (const NameRule& rule : kNameRules)
        if (matches_rule(rule, words, joined)) return rule.category;
    if (any_listed(kBareNameWords, words)) {
        if (any_listed(kNameQualifiers, words)) return PrivacyCategory::name;
        // A table name with a schema works too, since split_words cuts at the dot: crm.customers
        // yields customers.
        if (table && any_listed(kNameQualifiers, split_words(*table))) return PrivacyCategory::name;
    }
    if (any_listed(kTextWords, words) || listed_word(kTextWords, joined)) return PrivacyCategory::text;
    return std::nullopt;
}

// Wider than the decimal digits: letter-like numbers such as Roman numerals and others such as
// superscripts and fractions count as well.
bool is_numeric_char(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A letter or digit of a name (no "_", unlike word characters of text).
bool is_name_char(char32_t c) {
    // ASCII is settled here without a call to ICU. The bounds in the next line save calls as well:
    // above ASCII the first letter is at 170 and the first numeric character at 178.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return (c >= 170 && u_isUAlphabetic(static_cast<UChar32>(c))) || (c >= 178 && is_numeric_char(c));
}

// Accented Latin letters that fold to their base letter; none for the rest.
std::optional<char> folded_accent(char32_t c) {
    if (c == 0xDF) return 's';
    if (c < 0xC0 || c > 0xFC) return std::nullopt;
    // Maps small letters onto their capitals, 0x20 lower, so that one set of ranges serves both: é
    // is 0xE9, becomes 0xC9 and falls in the range for e. Despite its name the variable holds the
    // capital's code. Characters between the ranges, such as Æ, Ø or the multiplication sign, fall
    // through and are not folded.
    const char32_t small = c >= 0xE0 ? c - 0x20 : c;
    if (small >= 0xC0 && small <= 0xC4) return 'a';
    if (small == 0xC7) return 'c';
    if (small >= 0xC8 && small <= 0xCB) return 'e';
    if (small >= 0xCC && small <= 0xCF) return 'i';
    if (small == 0xD1) return 'n';
    if (small >= 0xD2 && small <= 0xD6) return 'o';
    if (small >= 0xD9 && small <= 0xDC) return 'u';
    return std::nullopt;
}

// Works on bytes and leaves those above ASCII alone, so UTF-8 stays intact and the length does not
// change; has_word relies on that when it compares sizes first.
std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// The view points into the JSON value and is valid only while that value exists unchanged.
std::optional<std::string_view> text_of(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

// The category whose detector matches the whole text and passes its check.
std::optional<PrivacyCategory> detected_category(std::string_view text) {
    for (const Detector* detector : detectors()) {
        auto spans = detector->find_all(text);
        if (!spans || spans->empty()) continue;
        const TextSpan& first = spans->front();
        if (first.start == 0 && first.end == text.size() && detector->check(text))
            return detector->category();
    }
    return std::nullopt;
}

}  // namespace

// Cuts at characters that are neither letters nor digits, and before a capital that follows a
// small letter or a digit. customerName gives customer and name; userID gives user and id, since
// the D follows a capital and stays in the word. Empty words are never returned, so a name made of
// symbols alone gives an empty list.
std::vector<std::string> split_words(std::string_view name) {
    std::vector<std::string> words;
    std::string current;
    char32_t previous = 0;
    const auto finish = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        // After the move the string's content is unspecified, so it has to be emptied before the
        // next word is built.
        current.clear();
    };
    for (char32_t c : utf8_decode(name)) {
        if (!is_name_char(c)) {
            finish();
            // Zero stands for the start of a word, so the first letter after a separator is not
            // compared with the one before it.
            previous = 0;
            continue;
        }
        const bool after_small =
            previous != 0 && (u_islower(static_cast<UChar32>(previous)) || is_numeric_char(previous));
        if (u_isupper(static_cast<UChar32>(c)) && after_small) finish();
        // Folding comes before lower-casing and already gives a small letter: Cartão ends up as
        // cartao. Other characters may turn into more than one code point when lowered, hence the
        // loop.
        if (std::optional<char> base = folded_accent(c)) {
            current.push_back(*base);
        } else {
            for (char32_t lower : lower_char(c)) utf8_append(current, lower);
        }
        previous = c;
    }
    // No separator follows the last word, so it is still waiting here.
    finish();
    return words;
}

// An entry is either a bare column, which applies in any table, or a column preceded by its table
// and possibly a schema. Entries are compared as they stand against lower-case names, so they must
// be in lower case themselves to match.
bool column_listed(const std::vector<std::string>& list, std::optional<std::string_view> table,
                   std::string_view column) {
    const std::string lower_column = unicode_lower(column).value_or(std::string(column));
    for (const std::string& entry : list) {
        // The last dot separates the column, which leaves a schema in the table part:
        // crm.customers.email is column email of crm.customers.
        const std::size_t dot = entry.rfind('.');
        if (dot == std::string::npos) {
            if (entry == lower_column) return true;
            continue;
        }
        // An entry that names a table cannot apply when the column's table is unknown.
        if (!table || std::string_view(entry).substr(dot + 1) != lower_column) continue;
        const std::string lower_table = unicode_lower(*table).value_or(std::string(*table));
        const std::string_view wanted = std::string_view(entry).substr(0, dot);
        if (lower_table == wanted) return true;
        // The entry may leave out the schema. For crm.customers and the wanted customers, the
        // sizes are 13 and 9, and the byte at index 3 is the dot, so it matches; oldcustomers ends
        // the same way but has no dot there. The size comparison also keeps the index from
        // wrapping below zero.
        if (lower_table.size() > wanted.size() && lower_table.ends_with(wanted) &&
            lower_table[lower_table.size() - wanted.size() - 1] == '.')
            return true;
    }
    return false;
}

// The allow list beats both the name rules and the protect list. The protect list can only add
// protection: a category found by name is kept as the more precise answer, and
// PrivacyCategory::value stands in when the name says nothing.
std::uint8_t classify_column(const PrivacySettings& settings, std::optional<std::string_view> table,
                             std::string_view column) {
    if (column_listed(settings.allow, table, column)) return kNotPersonal;
    const std::vector<std::string> words = split_words(column);
    std::optional<PrivacyCategory> found;
    if (!words.empty()) found = category_by_name(table, words);
    if (column_listed(settings.protect, table, column))
        return static_cast<std::uint8_t>(found.value_or(PrivacyCategory::value));
    return found ? static_cast<std::uint8_t>(*found) : kNotPersonal;
}

// Judges a column by what it holds, for names that give no hint. The rows are read in order until
// the sample is full, and a category needs at least three fifths of the examined values. A column
// without any usable text is not personal.
std::uint8_t category_from_values(const Json& rows, std::string_view column) {
    if (!rows.is_array()) return kNotPersonal;
    const std::string key(column);
    std::size_t looked = 0;
    // Counts by category, and the order in which categories were first seen.
    std::array<std::size_t, 12> counts{};
    std::vector<PrivacyCategory> seen;
    for (const Json& row : rows) {
        if (looked == kValueSample) break;
        if (!row.is_object()) continue;
        auto value = row.find(key);
        if (value == row.end()) continue;
        std::optional<std::string_view> text = text_of(*value);
        if (!text) continue;
        const std::string_view trimmed = trim_white(*text);
        if (trimmed.empty()) continue;
        ++looked;
        if (std::optional<PrivacyCategory> category = detected_category(trimmed)) {
            // The numeric value of the category is the index, so the array must have room for the
            // highest one; adding categories may mean enlarging it.
            const auto index = static_cast<std::size_t>(*category);
            if (counts[index]++ == 0) seen.push_back(*category);
        }
    }
    std::optional<PrivacyCategory> best;
    // On a tie the category seen later wins, but this cannot change the result: a value counts for
    // one category at most, so tied categories hold no more than half the sample each and fail the
    // next test.
    for (PrivacyCategory category : seen)
        if (!best || counts[static_cast<std::size_t>(category)] >= counts[static_cast<std::size_t>(*best)])
            best = category;
    // Three fifths in whole numbers: 3 of 5 gives 15 against 15 and passes, 2 of 4 gives 10
    // against 12 and does not.
    if (!best || counts[static_cast<std::size_t>(*best)] * 5 < looked * 3) return kNotPersonal;
    return static_cast<std::uint8_t>(*best);
}

// Looks for the word as a complete run of word characters, ignoring the case of ASCII letters
// only. The name customers is thus not found inside customers_old. A word that itself contains
// another kind of character, such as a blank, can never equal a run and is never found.
bool has_word(std::string_view text, std::string_view word) {
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = char_at(text, at);
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them keeps the
        // position on the start of a character.
        std::size_t next = at + 1;
        while (next < text.size() && (static_cast<std::uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
        if (!is_word_char(c)) {
            at = next;
            continue;
        }
        std::size_t end = next;
        while (end < text.size() && is_word_char(char_at(text, end))) {
            ++end;
            while (end < text.size() && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
        }
        const std::string_view run = text.substr(at, end - at);
        if (run.size() == word.size() && to_lower_ascii(run) == to_lower_ascii(word)) return true;
        // Jumping past the whole run matters: going on from its second character would find words
        // in the middle of longer ones.
        at = end;
    }
    return false;
}

// Gives one entry for each element of the tables array. An element that is no object, or has no
// name, still yields an entry with an empty name, which the search for tables in the SQL passes
// over.
std::vector<SchemaTable> schema_tables(const Json& schema, const PrivacySettings& settings) {
    std::vector<SchemaTable> tables;
    if (!schema.is_object()) return tables;
    auto list = schema.find("tables");
    if (list == schema.end() || !list->is_array()) return tables;
    for (const Json& element : *list) {
        SchemaTable table;
        std::string qualified;
        if (element.is_object()) {
            if (auto name = element.find("name"); name != element.end() && name->is_string())
                table.name = unicode_lower(name->get<std::string>()).value_or(name->get<std::string>());
            // The qualified name is used for grading alone, so that list entries with a schema can
            // match. The stored name stays without it, because the SQL is searched for a single
            // word.
            qualified = table.name;
            if (auto prefix = element.find("schema"); prefix != element.end() && prefix->is_string() &&
                                                      !prefix->get_ref<const std::string&>().empty())
                qualified = prefix->get<std::string>() + "." + table.name;
            if (auto columns = element.find("columns"); columns != element.end() && columns->is_array()) {
                for (const Json& column : *columns) {
                    if (!column.is_object()) continue;
                    auto name = column.find("name");
                    if (name == column.end() || !name->is_string()) continue;
                    // The name is stored in lower case for lookups but graded as written, since
                    // its capitals mark where words begin: customerName splits into customer and
                    // name, whereas customername would be one unknown word.
                    const std::string& written = name->get_ref<const std::string&>();
                    table.columns.emplace_back(unicode_lower(written).value_or(written),
                                               classify_column(settings, qualified, written));
                }
            }
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

// An existing columns array is taken even when it is empty. Without one the keys of the first row
// serve as names, so a key that appears only in later rows is not seen. No value means that the
// result has no tabular form at all.
std::optional<std::vector<std::string>> result_columns(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    if (auto columns = result.find("columns"); columns != result.end() && columns->is_array()) {
        std::vector<std::string> names;
        for (const Json& column : *columns)
            if (column.is_string()) names.push_back(column.get<std::string>());
        return names;
    }
    auto rows = result.find("rows");
    if (rows == result.end() || !rows->is_array() || rows->empty() || !rows->front().is_object())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [key, value] : rows->front().items()) names.push_back(key);
    return names;
}

// Origins belong to columns by position, so a list of another length is rejected whole rather than
// matched to the wrong columns.
std::optional<std::vector<ColumnOrigin>> column_origins(const Json& result, std::size_t column_count) {
    if (!result.is_object()) return std::nullopt;
    auto origins = result.find("origins");
    if (origins == result.end() || !origins->is_array() || origins->size() != column_count)
        return std::nullopt;
    std::vector<ColumnOrigin> pairs;
    for (const Json& origin : *origins) {
        std::optional<std::string_view> text = text_of(origin);
        // Text without a dot and values that are no text end up in the same case: an empty origin,
        // which keeps the later ones in their places. The last dot is the divider, so the table
        // part may include a schema.
        const std::size_t dot = text ? text->rfind('.') : std::string_view::npos;
        if (dot == std::string_view::npos) {
            pairs.emplace_back();
            continue;
        }
        const std::string table(text->substr(0, dot));
        const std::string column(text->substr(dot + 1));
        pairs.emplace_back(
            std::pair{unicode_lower(table).value_or(table), unicode_lower(column).value_or(column)});
    }
    return pairs;
}

// Returns one category per column, in the order of the columns. A column with a known origin is
// judged by that origin; without one, the tables that the SQL mentions are searched for the name.
// Either way the values are examined only when the names gave nothing.
std::vector<std::uint8_t> classify_result_columns(const std::vector<std::string>& columns,
                                                  const std::optional<std::vector<ColumnOrigin>>& origins,
                                                  const Json& rows, std::string_view sql,
                                                  const std::vector<SchemaTable>& tables,
                                                  const PrivacySettings& settings) {
    std::vector<const SchemaTable*> in_play;
    for (const SchemaTable& table : tables)
        if (!table.name.empty() && has_word(sql, table.name)) in_play.push_back(&table);
    // When the SQL mentions no known table, any of them might be the source, so all are
    // considered. The pointers lead into the caller's list and are used only during this call.
    if (in_play.empty())
        for (const SchemaTable& table : tables) in_play.push_back(&table);

    // Noted for the last resort below: the query mentions a personal column, even if the result
    // shows it under another name.
    bool sql_names_personal = false;
    for (const SchemaTable* table : in_play)
        for (const auto& [name, category] : table->columns)
            if (!sql_names_personal && category != kNotPersonal && has_word(sql, name))
                sql_names_personal = true;

    std::vector<std::uint8_t> categories;
    categories.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& column = columns[i];
        if (origins && i < origins->size() && (*origins)[i]) {
            const auto& [table, origin] = *(*origins)[i];
            // Both names are tried, the one in the table and the one in the result, so an allowed
            // column stays allowed under an alias and the user may also list the alias.
            if (column_listed(settings.allow, table, origin) ||
                column_listed(settings.allow, table, column)) {
                categories.push_back(kNotPersonal);
                continue;
            }
            // From the strongest evidence to the weakest: the source column's name, the name in
            // the result, then the values. The rows are keyed by the result's name, so the values
            // are looked up under that one.
            std::uint8_t category = classify_column(settings, table, origin);
            if (category == kNotPersonal) category = classify_column(settings, table, column);
            if (category == kNotPersonal) category = category_from_values(rows, column);
            categories.push_back(category);
            continue;
        }
        const std::string lower = unicode_lower(column).value_or(column);
        // Collects the grades of columns with this name, including those that are not personal: an
        // empty list means that the schema does not know the name, which is needed further down.
        std::vector<std::uint8_t> named;
        // One matching allow entry is enough, be it for the bare name or for any table in play,
        // even if another of these tables has a personal column of that name.
        bool allowed = column_listed(settings.allow, std::nullopt, column);
        for (const SchemaTable* table : in_play) {
            if (column_listed(settings.allow, table->name, column)) allowed = true;
            for (const auto& [name, category] : table->columns)
                if (name == lower) named.push_back(category);
        }
        if (allowed) {
            categories.push_back(kNotPersonal);
            continue;
        }
        // If the tables disagree, a personal grade outweighs one that is not, and the first found
        // decides the category.
        auto personal =
            std::find_if(named.begin(), named.end(), [](std::uint8_t c) { return c != kNotPersonal; });
        if (personal != named.end()) {
            categories.push_back(*personal);
            continue;
        }
        std::uint8_t category = classify_column(settings, std::nullopt, column);
        if (category == kNotPersonal) category = category_from_values(rows, column);
        // Catches values derived from personal columns. In SELECT substr(email, 1, 3) AS part FROM
        // customers, the schema has no column part and the fragments no longer look like
        // addresses, but the SQL names email, so the column is marked with the general category. A
        // name that the schema does know as not personal is left alone.
        if (category == kNotPersonal && named.empty() && sql_names_personal && rows.is_array()) {
            // Only text counts, so a figure such as count(email) does not become personal just
            // because the query mentions the column.
            const bool holds_text = std::any_of(rows.begin(), rows.end(), [&column](const Json& row) {
                if (!row.is_object()) return false;
                auto value = row.find(column);
                return value != row.end() && value->is_string();
            });
            if (holds_text) category = static_cast<std::uint8_t>(PrivacyCategory::value);
        }
        categories.push_back(category);
    }
    return categories;
}

}  // namespace brelin
