#pragma once
// Payment details, addresses and numbers as people write them, each with what privacy must mask in it and
// what it must leave as written; and known values with the other spellings they are typed in. The scrubbing
// tests and the whole turn on the loopback model both walk these tables.

#include <string>
#include <vector>

namespace brelin::testing {

struct WrittenValue {
    std::string text;
    std::vector<std::string> masked;  // each must be gone from what the model receives
    std::vector<std::string> kept;    // each must reach the model as written
};

inline const std::vector<WrittenValue>& written_values() {
    static const std::vector<WrittenValue> table = {
        // IBANs followed by the words payment details carry, in capitals and small letters.
        {"Pay to DE89 3704 0044 0532 0130 00 EUR 120.50 by Friday.",
         {"DE89 3704 0044 0532 0130 00"},
         {"EUR 120.50"}},
        {"IBAN: ES91 2100 0418 4502 0005 1332 BIC: CAIXESBBXXX",
         {"ES91 2100 0418 4502 0005 1332"},
         {"BIC: CAIXESBBXXX"}},
        {"SE45 5000 0000 0583 9825 7466 100 SEK", {"SE45 5000 0000 0583 9825 7466"}, {"100 SEK"}},
        {"konto: de89 3704 0044 0532 0130 00 (girokonto)", {"de89 3704 0044 0532 0130 00"}, {"(girokonto)"}},
        {"iban nl91abna0417164300 please", {"nl91abna0417164300"}, {"please"}},
        {"FR14 2004 1010 0505 0001 3M02 606 EUR", {"FR14 2004 1010 0505 0001 3M02 606"}, {"EUR"}},
        {"Konto CH93 0076 2011 6238 5295 7 CHF 50", {"CH93 0076 2011 6238 5295 7"}, {"CHF 50"}},
        {"IT60 X054 2811 1010 0000 0123 456 Banca", {"IT60 X054 2811 1010 0000 0123 456"}, {"Banca"}},
        {"NO93 8601 1117 947 NOK", {"NO93 8601 1117 947"}, {"NOK"}},
        {"BR18 0036 0305 0000 1000 9795 493C 1 BRL", {"BR18 0036 0305 0000 1000 9795 493C 1"}, {"BRL"}},
        {"PL61109010140000071219812874 PLN 10", {"PL61109010140000071219812874"}, {"PLN 10"}},
        // Cards with spaces, dashes, dots, slashes and in full-width digits, of the major networks.
        {"card 4111 1111 1111 1111, exp 12/27", {"4111 1111 1111 1111"}, {"exp 12/27"}},
        {"Mastercard 5555-5555-5555-4444.", {"5555-5555-5555-4444"}, {"Mastercard"}},
        {"Amex 3782 822463 10005 ok", {"3782 822463 10005"}, {"Amex"}},
        {"Discover 6011111111111117", {"6011111111111117"}, {}},
        {"JCB 3530.1113.3330.0000 end", {"3530.1113.3330.0000"}, {"end"}},
        {"visa 4111/1111/1111/1111", {"4111/1111/1111/1111"}, {}},
        {"Diners 3056.930902.5904", {"3056.930902.5904"}, {}},
        {"\xe3\x82\xab\xe3\x83\xbc\xe3\x83\x89 \xef\xbc\x94\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 "
         "\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 \xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 "
         "\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91",
         {"\xef\xbc\x94\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 \xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 "
          "\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91 "
          "\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91\xef\xbc\x91"},
         {"\xe3\x82\xab\xe3\x83\xbc\xe3\x83\x89"}},
        {"\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95"
         "\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x94\xef\xbc\x94\xef\xbc\x94\xef\xbc\x94",
         {"\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95"
          "\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x95\xef\xbc\x94\xef\xbc\x94\xef\xbc\x94\xef\xbc\x94"},
         {}},
        // E-mail addresses with letters outside ASCII, an internationalised domain, a quoted name.
        {"write to j\xc3\xbcrgen.m\xc3\xbcller@m\xc3\xbcnchen.de today",
         {"j\xc3\xbcrgen.m\xc3\xbcller@m\xc3\xbcnchen.de"},
         {"write to", "today"}},
        {"mail \xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.\xe5\xb9\xbf\xe5\x91\x8a now",
         {"\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.\xe5\xb9\xbf\xe5\x91\x8a"},
         {"now"}},
        {"\xd0\xbf\xd0\xb8\xd1\x88\xd0\xb8\xd1\x82\xd0\xb5: \xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@\xd0\xbf\xd1\x80"
         "\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84",
         {"\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd@\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80."
          "\xd1\x80\xd1\x84"},
         {}},
        {"punycode ana@xn--mnchen-3ya.de ok", {"ana@xn--mnchen-3ya.de"}, {"punycode", "ok"}},
        {"quoted \"john doe\"@example.org here", {"\"john doe\"@example.org"}, {"quoted", "here"}},
        {"Call +351 21 123 4567 after 6.", {"+351 21 123 4567"}, {"after 6."}},
        // What is no personal data stays as written: dates, prices, versions, ISBNs, coordinates, orders.
        {"Meeting on 2024-03-15 at 14:30, or 15/03/2024, or 15.03.2024.",
         {},
         {"2024-03-15", "15/03/2024", "15.03.2024"}},
        {"Total: 1.234.567.890,12 EUR; USD 12,345,678.90; 1 234 567,89 \xe2\x82\xac",
         {},
         {"1.234.567.890,12", "12,345,678.90", "1 234 567,89"}},
        {"Update to version 10.2.3.4567 or v2.14.1-rc.3", {}, {"10.2.3.4567", "v2.14.1-rc.3"}},
        {"ISBN 978-3-16-148419-3 and 9783161484193", {}, {"978-3-16-148419-3", "9783161484193"}},
        {"Coordinates 48.8566140, 2.3522219 and 40.7127753,-74.0059728",
         {},
         {"48.8566140, 2.3522219", "40.7127753,-74.0059728"}},
        {"Order 2024-000123-45, order #A1B2-C3D4, ticket 8812", {}, {"2024-000123-45", "#A1B2-C3D4", "8812"}},
        {"Room 1204, +20%, 3.14159265358979", {}, {"Room 1204", "+20%", "3.14159265358979"}},
    };
    return table;
}

struct KnownSpelling {
    std::string known;    // as the database result held it
    std::string written;  // as a later text spells it
};

inline const std::vector<KnownSpelling>& known_spellings() {
    static const std::vector<KnownSpelling> table = {
        // Stored composed, typed decomposed, and the other way round.
        {"Jos\xc3\xa9 Mart\xc3\xadnez", "Jose\xcc\x81 Marti\xcc\x81nez"},
        {"Rene\xcc\x81 Lefe\xcc\x80vre", "Ren\xc3\xa9 Lef\xc3\xa8vre"},
        // Turkish capitals and the dotless i.
        {"\xc4\xb0smail Y\xc4\xb1lmaz", "\xc4\xb0SMA\xc4\xb0L YILMAZ"},
        {"\xc4\xb0smail Y\xc4\xb1lmaz", "ISMAIL YILMAZ"},
        {"\xc4\xb0smail Y\xc4\xb1lmaz", "ismail y\xc4\xb1lmaz"},
        {"I\xc5\x9f\xc4\xb1l \xc3\x96zt\xc3\xbcrk", "I\xc5\x9eIL \xc3\x96ZT\xc3\x9cRK"},
        // Greek capitals written without their accents, as is usual.
        {"\xce\x9d\xce\xaf\xce\xba\xce\xbf\xcf\x82 \xce\xa0\xce\xb1\xcf\x80\xce\xb1\xce\xb4\xcf\x8c\xcf\x80"
         "\xce\xbf\xcf\x85\xce\xbb\xce\xbf\xcf\x82",
         "\xce\x9d\xce\x99\xce\x9a\xce\x9f\xce\xa3 \xce\xa0\xce\x91\xce\xa0\xce\x91\xce\x94\xce\x9f\xce\xa0"
         "\xce\x9f\xce\xa5\xce\x9b\xce\x9f\xce\xa3"},
        // Characters that show nothing inside a name: a zero-width space and joiner, a soft hyphen.
        {"Margarethe Schneider",
         "Marga\xe2\x80\x8brethe Schnei\xc2\xad"
         "der"},
        {"Margarethe Schneider", "Margarethe\xe2\x80\x8d Schneider"},
        // Full-width letters.
        {"Tanaka Hiroshi",
         "\xef\xbc\xb4\xef\xbd\x81\xef\xbd\x8e\xef\xbd\x81\xef\xbd\x8b\xef\xbd\x81 "
         "\xef\xbc\xa8\xef\xbd\x89\xef\xbd\x92\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x88\xef\xbd\x89"},
        // A typographic apostrophe, and other white space.
        {"12 Rue de l'\xc3\x89glise",
         "12 rue de l\xe2\x80\x99"
         "Eglise"},
        {"Anne-Marie O'Neil", "Anne\xe2\x80\x91Marie O\xe2\x80\x99Neil"},
        {"Fatima Al Zahra",
         "Fatima\xc2\xa0\xc2\xa0"
         "Al\tZahra"},
        // A known phone written with dashes, dots or none of its spaces.
        {"+351 21 123 4567", "+351-21-123-4567"},
        {"+351 21 123 4567", "+351.21.123.4567"},
        {"912 345 678", "912345678"},
    };
    return table;
}

}  // namespace brelin::testing
