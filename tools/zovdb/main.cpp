// zovdb: looks into, makes and merges client database files, with the
// program's own database code.
//
//   zovdb dump [--json] FILE    every record in file order, and which the index keeps
//   zovdb make OUT [DESC]       a database from a text or JSON description (DESC or stdin)
//   zovdb merge MAIN SOURCE     copies SOURCE's records into MAIN as the update does
//
// Exit codes: 0 done, 1 bad input or failure, 2 usage.
#include "clientdb/clientdb.h"
#include "setup/setup.h"
#include "support/support.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: zovdb dump [--json] FILE\n"
            "       zovdb make OUT [DESCRIPTION]\n"
            "       zovdb merge MAIN SOURCE\n");
    return 2;
}

bool ReadFileBytes(const char *path, std::string &out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    fclose(f);
    return true;
}

uint32_t Le32(const std::string &s, size_t at)
{
    return (uint32_t)(uint8_t)s[at] | ((uint32_t)(uint8_t)s[at + 1] << 8) |
           ((uint32_t)(uint8_t)s[at + 2] << 16) | ((uint32_t)(uint8_t)s[at + 3] << 24);
}

// ---- dump ------------------------------------------------------------------------------

struct Found {
    uint32_t offset;
    DbRecordHeader header;
    bool damaged_before;         // bytes were skipped to get here
};

// The records in file order, walking header to header as the engine does;
// where a header is damaged the walk looks for the next valid signature.
std::vector<Found> WalkFile(const std::string &bytes, int form, uint32_t *damaged)
{
    std::vector<Found> found;
    size_t hs = form == DB_FORM_OLD ? DB_RECORD_HEADER_OLD : DB_RECORD_HEADER_CURRENT;
    size_t pos = form == DB_FORM_OLD ? DB_FILE_HEADER_OLD : DB_FILE_HEADER_CURRENT;
    bool skipped = false;
    *damaged = 0;
    while (pos + hs <= bytes.size()) {
        DbRecordHeader h;
        DbDecodeRecordHeader((const uint8_t *)bytes.data() + pos, form, &h);
        if (h.signature != DB_RECORD_SIGNATURE) {
            if (!skipped)
                (*damaged)++;
            skipped = true;
            pos++;
            continue;
        }
        found.push_back({(uint32_t)pos, h, skipped});
        skipped = false;
        // A length near 2^32 would wrap the position back into the file.
        uint64_t next = (uint64_t)pos + hs + h.length;
        if (next > bytes.size())
            break;
        pos = (size_t)next;
    }
    return found;
}

void PrintHex(FILE *out, const std::string &data)
{
    for (unsigned char c : data)
        fprintf(out, "%02x", c);
}

// A file name as a JSON string's contents: a name holds no quote or
// backslash; bytes outside printable ASCII are given as code points.
std::string JsonText(const char *text)
{
    std::string out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        char escaped[8];
        if (*p < 0x20 || *p >= 0x7F) {
            snprintf(escaped, sizeof escaped, "\\u%04x", *p);
            out += escaped;
        } else {
            out += (char)*p;
        }
    }
    return out;
}

// A journal left beside the file (its writer did not finish): what it
// holds, printed before the open applies it. Empty when there is none.
std::string JournalNote(const char *path, bool json)
{
    uint32_t original = 0, ranges = 0, saved = 0;
    int found = DbInspectJournal(path, &original, &ranges, &saved);
    if (found == 0)
        return json ? "null" : "";
    // Its own name, as the user finds it beside the database (MAIN~IDX).
    char journal[PATH_BUF];
    if (!DbJournalPath(journal, path))
        journal[0] = '\0';
    const char *name = FilePart(journal);
    char note[PATH_BUF + 200];
    if (json)
        snprintf(note, sizeof note,
                 "{\"name\": \"%s\", \"state\": \"%s\", \"original_length\": %lu, "
                 "\"saved_ranges\": %lu, \"saved_bytes\": %lu}",
                 JsonText(name).c_str(),
                 found == 1 ? "restored" : found == 2 ? "empty" : "unreadable",
                 (unsigned long)original, (unsigned long)ranges, (unsigned long)saved);
    else if (found == 1)
        snprintf(note, sizeof note,
                 "journal found (%s): restored the file to %lu bytes and %lu saved ranges "
                 "(%lu bytes)\n",
                 name, (unsigned long)original, (unsigned long)ranges, (unsigned long)saved);
    else
        snprintf(note, sizeof note, "journal found (%s): %s\n", name,
                 found == 2 ? "nothing had been changed; removed" : "cannot be read");
    return note;
}

int Dump(const char *path, bool json)
{
    // A leftover journal is applied by the engine's open; the bytes shown
    // are the file's after that.
    std::string journal = JournalNote(path, json);
    if (journal != "" && journal != "null" && !DbRecover(path))
        fprintf(stderr, "zovdb: the journal of %s could not be applied\n", path);
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) {
        fprintf(stderr, "zovdb: cannot read %s\n", path);
        return 1;
    }
    int form = bytes.size() >= DB_FILE_HEADER_OLD && bytes[0] == 'D' && bytes[1] == 'C'
                   ? DB_FORM_OLD : DB_FORM_CURRENT;
    uint32_t kind = 0;
    if (form == DB_FORM_OLD)
        kind = Le32(bytes, 2);
    else if (bytes.size() >= DB_FILE_HEADER_CURRENT)
        kind = Le32(bytes, 9);
    uint32_t damaged = 0;
    std::vector<Found> records = WalkFile(bytes, form, &damaged);

    // What the engine's index keeps (opened for reading the index only:
    // nothing beside the file is touched).
    DbHandle *db = nullptr;
    int open_result = DbOpen(path, &db);
    size_t hs = form == DB_FORM_OLD ? DB_RECORD_HEADER_OLD : DB_RECORD_HEADER_CURRENT;

    FILE *out = stdout;
    if (json)
        fprintf(out, "{\"journal\": %s, \"form\": \"%s\", \"kind\": %lu, \"size\": %lu, "
                     "\"open_result\": %d, \"index_count\": %lu, \"damaged\": %lu, \"records\": [",
                journal.c_str(), form == DB_FORM_OLD ? "older" : "current", (unsigned long)kind,
                (unsigned long)bytes.size(), open_result, (unsigned long)DbRecordCount(db),
                (unsigned long)damaged);
    else
        printf("%sform %s, kind 0x%08lX, %lu bytes, open result %d, %lu records in the index\n",
               journal.c_str(), form == DB_FORM_OLD ? "older (DC)" : "current (ZOVDB-25)",
               (unsigned long)kind,
               (unsigned long)bytes.size(), open_result, (unsigned long)DbRecordCount(db));
    for (size_t i = 0; i < records.size(); i++) {
        const Found &r = records[i];
        DbRecordHeader kept;
        bool is_kept = DbLookupHeader(db, r.header.gid, &kept) && kept.own_offset == r.offset;
        bool deleted = (r.header.flags & DB_FLAG_DELETED) != 0;
        bool scrambled = (r.header.flags & DB_FLAG_SCRAMBLED) != 0;
        int type = r.header.flags & DB_FLAG_TYPE_MASK;
        size_t start = r.offset + hs;
        size_t have = start < bytes.size() ? bytes.size() - start : 0;
        std::string data = bytes.substr(start < bytes.size() ? start : bytes.size(),
                                        have < r.header.length ? have : r.header.length);
        if (scrambled)
            for (char &c : data)
                c = (char)(c ^ DB_SCRAMBLE_MASK);
        if (json) {
            fprintf(out, "%s\n {\"offset\": %lu, \"gid\": %lu, \"type\": \"%c\", \"flags\": %u, "
                         "\"length\": %lu, \"deleted\": %s, \"scrambled\": %s, \"kept\": %s, "
                         "\"stored_offset\": %lu, \"reserved_a\": %lu, \"reserved_b\": %lu, "
                         "\"complete\": %s, \"data\": \"",
                    i ? "," : "", (unsigned long)r.offset, (unsigned long)r.header.gid,
                    isprint(type) && type != '"' && type != '\\' ? type : '?', r.header.flags,
                    (unsigned long)r.header.length, deleted ? "true" : "false",
                    scrambled ? "true" : "false", is_kept ? "true" : "false",
                    (unsigned long)r.header.own_offset, (unsigned long)r.header.reserved_a,
                    (unsigned long)r.header.reserved_b,
                    data.size() == r.header.length ? "true" : "false");
            PrintHex(out, data);
            fprintf(out, "\"}");
        } else {
            printf("%s%8lu  gid 0x%08lX  type %c  flags 0x%04X  length %5lu%s%s%s%s\n",
                   r.damaged_before ? "(damaged bytes before this record)\n" : "",
                   (unsigned long)r.offset, (unsigned long)r.header.gid,
                   isprint(type) ? type : '?', r.header.flags, (unsigned long)r.header.length,
                   deleted ? "  deleted" : "", scrambled ? "  scrambled" : "",
                   is_kept ? "  kept" : "",
                   data.size() < r.header.length ? "  (data cut short)" : "");
        }
    }
    if (json)
        fprintf(out, "\n]}\n");
    DbReleaseIndex(db);
    return 0;
}

// ---- make --------------------------------------------------------------------------------

bool ParseNumber(const std::string &text, uint32_t *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (*end)
        return false;
    *value = (uint32_t)v;
    return true;
}

bool ParseHex(const std::string &text, std::string *out)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1]))
            return false;
        out->push_back((char)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

std::string PutLe32(uint32_t v)
{
    return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
}

// ---- JSON descriptions ---------------------------------------------------------------------
// The same description as JSON:
//   {"form": "current", "kind": 16778241, "extra": "00000000...",
//    "records": [{"gid": 5, "type": "b", "text": "hi"}, {"gid": 6, "hex": "0102",
//                 "deleted": true, "scrambled": true, "flags": 4096,
//                 "reserved": 7, "length": 9, "size": 100}]}
// It is turned into the text form, data always as hex.

struct Json {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;
    const Json *Field(const char *name) const
    {
        for (auto &f : fields)
            if (f.first == name)
                return &f.second;
        return nullptr;
    }
};

struct JsonParser {
    const std::string &in;
    size_t at = 0;
    bool ok = true;
    void Space()
    {
        while (at < in.size() && isspace((unsigned char)in[at]))
            at++;
    }
    bool Literal(const char *word)
    {
        size_t n = strlen(word);
        if (in.compare(at, n, word) != 0)
            return false;
        at += n;
        return true;
    }
    bool String(std::string *out)
    {
        if (at >= in.size() || in[at] != '"')
            return false;
        at++;
        while (at < in.size() && in[at] != '"') {
            char c = in[at++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at >= in.size())
                return false;
            char e = in[at++];
            switch (e) {
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u': {
                if (at + 4 > in.size())
                    return false;
                unsigned long v = strtoul(in.substr(at, 4).c_str(), nullptr, 16);
                if (v > 0xFF)
                    return false;    // single-byte texts only
                out->push_back((char)v);
                at += 4;
                break;
            }
            default: out->push_back(e); break;
            }
        }
        if (at >= in.size())
            return false;
        at++;
        return true;
    }
    bool Value(Json *v, int depth)
    {
        if (depth > 16)
            return false;
        Space();
        if (at >= in.size())
            return false;
        char c = in[at];
        if (c == '{') {
            v->kind = Json::OBJECT;
            at++;
            Space();
            if (at < in.size() && in[at] == '}') {
                at++;
                return true;
            }
            for (;;) {
                Space();
                std::string name;
                Json item;
                if (!String(&name))
                    return false;
                Space();
                if (at >= in.size() || in[at++] != ':' || !Value(&item, depth + 1))
                    return false;
                v->fields.emplace_back(name, item);
                Space();
                if (at < in.size() && in[at] == ',') {
                    at++;
                    continue;
                }
                return at < in.size() && in[at++] == '}';
            }
        }
        if (c == '[') {
            v->kind = Json::ARRAY;
            at++;
            Space();
            if (at < in.size() && in[at] == ']') {
                at++;
                return true;
            }
            for (;;) {
                Json item;
                if (!Value(&item, depth + 1))
                    return false;
                v->items.push_back(item);
                Space();
                if (at < in.size() && in[at] == ',') {
                    at++;
                    continue;
                }
                return at < in.size() && in[at++] == ']';
            }
        }
        if (c == '"') {
            v->kind = Json::STRING;
            return String(&v->text);
        }
        if (Literal("true")) {
            v->kind = Json::BOOL;
            v->boolean = true;
            return true;
        }
        if (Literal("false")) {
            v->kind = Json::BOOL;
            return true;
        }
        if (Literal("null"))
            return true;
        char *end = nullptr;
        v->number = strtod(in.c_str() + at, &end);
        if (end == in.c_str() + at)
            return false;
        v->kind = Json::NUMBER;
        at = (size_t)(end - in.c_str());
        return true;
    }
};

std::string HexOf(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A number field as text ("5", or a string such as "0x14000006").
bool NumberText(const Json *v, std::string *out)
{
    if (!v)
        return false;
    if (v->kind == Json::STRING) {
        *out = v->text;
        return true;
    }
    if (v->kind != Json::NUMBER || v->number < 0 || v->number > 4294967295.0)
        return false;
    *out = std::to_string((unsigned long)v->number);
    return true;
}

// The text form of a JSON description, or false with a message.
bool JsonToText(const std::string &json, std::string *text)
{
    JsonParser parser{json};
    Json root;
    if (!parser.Value(&root, 0) || root.kind != Json::OBJECT) {
        fprintf(stderr, "zovdb: the JSON description is not an object (near byte %lu)\n",
                (unsigned long)parser.at);
        return false;
    }
    std::string value;
    if (const Json *form = root.Field("form"))
        *text += "form " + form->text + "\n";
    if (NumberText(root.Field("kind"), &value))
        *text += "kind " + value + "\n";
    if (const Json *extra = root.Field("extra"))
        *text += "extra " + extra->text + "\n";
    const Json *records = root.Field("records");
    for (size_t i = 0; records && i < records->items.size(); i++) {
        const Json &r = records->items[i];
        std::string gid;
        if (!NumberText(r.Field("gid"), &gid)) {
            fprintf(stderr, "zovdb: record %lu has no gid\n", (unsigned long)i);
            return false;
        }
        const Json *type = r.Field("type");
        std::string line = "record " + gid + " " + (type && type->text.size() == 1 ? type->text : "b");
        if (const Json *t = r.Field("text"))
            line += t->text.empty() ? " empty" : " hex:" + HexOf(t->text);
        else if (const Json *h = r.Field("hex"))
            line += h->text.empty() ? " empty" : " hex:" + h->text;
        else if (NumberText(r.Field("size"), &value))
            line += " size:" + value;
        else
            line += " empty";
        const Json *b;
        if ((b = r.Field("deleted")) && b->boolean)
            line += " deleted";
        if ((b = r.Field("scrambled")) && b->boolean)
            line += " scrambled";
        if (NumberText(r.Field("flags"), &value))
            line += " flags:" + value;
        if (NumberText(r.Field("reserved"), &value))
            line += " reserved:" + value;
        if (NumberText(r.Field("length"), &value))
            line += " length:" + value;
        *text += line + "\n";
    }
    return true;
}

// Description, one statement a line ('#' starts a comment):
//   form current|older
//   kind NUMBER
//   extra HEX                         the file header's unread bytes (12 or 4)
//   record GID TYPE DATA [OPTION...]  DATA: text:WORDS | hex:HEX | size:N | empty
//   options: deleted scrambled flags:N (more flag bits) reserved:N length:N
// A text: datum takes the rest of the line when it is the last field.
int Make(const char *out_path, const char *description_path)
{
    std::string text;
    if (description_path) {
        if (!ReadFileBytes(description_path, text)) {
            fprintf(stderr, "zovdb: cannot read %s\n", description_path);
            return 1;
        }
    } else {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
            text.append(buffer, n);
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        std::string converted;
        if (!JsonToText(text, &converted))
            return 1;
        text = converted;
    }
    int form = DB_FORM_CURRENT;
    uint32_t kind = DB_KIND_MAIN;
    std::string extra;
    bool extra_given = false;
    std::string body;
    size_t line_number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line_number++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && isspace((unsigned char)line.back()))
            line.pop_back();
        std::vector<std::string> words;
        size_t p = 0;
        std::string text_datum;
        bool has_text = false;
        while (p < line.size()) {
            while (p < line.size() && isspace((unsigned char)line[p]))
                p++;
            if (p >= line.size())
                break;
            if (line.compare(p, 5, "text:") == 0) {
                // A text runs to the next option word or the end of the line.
                size_t stop = line.size();
                for (const char *option : {" deleted", " scrambled", " flags:", " reserved:", " length:"}) {
                    size_t o = line.find(option, p);
                    if (o != std::string::npos && o < stop)
                        stop = o;
                }
                text_datum = line.substr(p + 5, stop - p - 5);
                has_text = true;
                words.push_back("text:");
                p = stop;
                continue;
            }
            size_t q = p;
            while (q < line.size() && !isspace((unsigned char)line[q]))
                q++;
            words.push_back(line.substr(p, q - p));
            p = q;
        }
        if (words.empty())
            continue;
        auto fail = [&](const char *why) {
            fprintf(stderr, "zovdb: line %lu: %s\n", (unsigned long)line_number, why);
            return 1;
        };
        if (words[0] == "form" && words.size() == 2) {
            if (words[1] == "current")
                form = DB_FORM_CURRENT;
            else if (words[1] == "older")
                form = DB_FORM_OLD;
            else
                return fail("form is current or older");
        } else if (words[0] == "kind" && words.size() == 2) {
            if (!ParseNumber(words[1], &kind))
                return fail("bad kind");
        } else if (words[0] == "extra" && words.size() == 2) {
            extra.clear();
            if (!ParseHex(words[1], &extra))
                return fail("bad hex");
            extra_given = true;
        } else if (words[0] == "record" && words.size() >= 4) {
            DbRecordHeader h = {};
            h.signature = DB_RECORD_SIGNATURE;
            if (!ParseNumber(words[1], &h.gid))
                return fail("bad GID");
            if (words[2].size() != 1)
                return fail("the type is one letter");
            h.flags = (uint8_t)words[2][0];
            std::string data;
            const std::string &d = words[3];
            uint32_t n = 0;
            if (d == "text:")
                data = text_datum;
            else if (d.compare(0, 4, "hex:") == 0) {
                if (!ParseHex(d.substr(4), &data))
                    return fail("bad hex");
            } else if (d.compare(0, 5, "size:") == 0 && ParseNumber(d.substr(5), &n)) {
                if (n > 65535)
                    return fail("at most 65535 data bytes");
                for (uint32_t i = 0; i < n; i++)
                    data.push_back((char)('a' + (h.gid + i) % 26));
            } else if (d != "empty")
                return fail("data is text:, hex:, size:N or empty");
            (void)has_text;
            if (data.size() > 65535)
                return fail("at most 65535 data bytes");
            uint32_t length = (uint32_t)data.size();
            for (size_t w = 4; w < words.size(); w++) {
                uint32_t v = 0;
                if (words[w] == "deleted")
                    h.flags |= DB_FLAG_DELETED;
                else if (words[w] == "scrambled")
                    h.flags |= DB_FLAG_SCRAMBLED;
                else if (words[w].compare(0, 6, "flags:") == 0 && ParseNumber(words[w].substr(6), &v))
                    h.flags |= (uint16_t)v;
                else if (words[w].compare(0, 9, "reserved:") == 0 && ParseNumber(words[w].substr(9), &v))
                    h.reserved_a = v;
                else if (words[w].compare(0, 7, "length:") == 0 && ParseNumber(words[w].substr(7), &v))
                    length = v;  // a length that disagrees with the data, for damaged files
                else
                    return fail("unknown option");
            }
            if (h.flags & DB_FLAG_SCRAMBLED)
                for (char &c : data)
                    c = (char)(c ^ DB_SCRAMBLE_MASK);
            h.length = length;
            size_t header_size = form == DB_FORM_OLD ? DB_FILE_HEADER_OLD : DB_FILE_HEADER_CURRENT;
            h.own_offset = (uint32_t)(header_size + body.size());
            uint8_t bytes[DB_RECORD_HEADER_CURRENT];
            uint32_t size = DbEncodeRecordHeader(&h, form, bytes);
            body.append((const char *)bytes, size);
            body += data;
        } else {
            return fail("expected form, kind, extra or record");
        }
    }
    std::string file;
    if (form == DB_FORM_OLD) {
        file = "DC" + PutLe32(kind);
        if (!extra_given)
            extra = std::string(4, '\0');
        if (extra.size() != 4) {
            fprintf(stderr, "zovdb: extra is 4 bytes in the older form\n");
            return 1;
        }
    } else {
        file = std::string("ZOVDB-25\0", 9) + PutLe32(kind);
        if (!extra_given)
            extra = PutLe32(0) + PutLe32(5) + PutLe32(1);
        if (extra.size() != 12) {
            fprintf(stderr, "zovdb: extra is 12 bytes in the current form\n");
            return 1;
        }
    }
    file += extra + body;
    // A journal left beside an earlier file of that name belongs to bytes
    // that are replaced now: applied at the next open, it would damage the
    // new file.
    char journal[PATH_BUF];
    if (DbJournalPath(journal, out_path))
        DeleteFileA(journal);
    FILE *f = fopen(out_path, "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size()) {
        fprintf(stderr, "zovdb: cannot write %s\n", out_path);
        if (f)
            fclose(f);
        return 1;
    }
    fclose(f);
    return 0;
}

// ---- merge ------------------------------------------------------------------------------

int Merge(const char *main_path, const char *source_path)
{
    DbHandle *main = nullptr;
    DbHandle *source = nullptr;
    int r = DbOpen(main_path, &main);
    if (r != 0) {
        fprintf(stderr, "zovdb: cannot open %s (result %d)\n", main_path, r);
        return 1;
    }
    r = DbOpen(source_path, &source);
    if (r != 0) {
        fprintf(stderr, "zovdb: cannot open %s (result %d)\n", source_path, r);
        DbClose(main);
        return 1;
    }
    // One unit, as in the update: what a cancel or a failed write leaves
    // is undone, and a merge ended from outside is undone at the next open.
    DbBeginTransaction();
    uint32_t count = DbRecordCount(source);
    int copied = CopyDatabaseRecords(main, source);
    uint32_t after = DbRecordCount(main);
    DbClose(source);
    int closed = DbClose(main);
    if (!copied || !closed || !DbCommitTransaction()) {
        DbRollbackTransaction();
        printf(copied ? "merge failed: a write to %s failed; its bytes are as before\n"
                      : "merge cancelled; %s is as before\n", main_path);
        return 1;
    }
    printf("merged %lu records; the main database holds %lu\n", (unsigned long)count,
           (unsigned long)after);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "dump") == 0) {
        bool json = argc == 4 && strcmp(argv[2], "--json") == 0;
        if (argc != (json ? 4 : 3))
            return Usage();
        return Dump(argv[argc - 1], json);
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "make") == 0)
        return Make(argv[2], argc == 4 ? argv[3] : nullptr);
    if (argc == 4 && strcmp(argv[1], "merge") == 0)
        return Merge(argv[2], argv[3]);
    return Usage();
}
