// The manifest: an INI file with one key per header setting in [header],
// one section per list (an entry per line, columns split by "|"), the
// spare records, the stamp text in [locator], and the members in [files]
// as "name = source". Everything that could not be encoded is refused here,
// with the line that says it, before anything is written.
#include "zovpack.h"

#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

std::string Trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return s.substr(a, b - a);
}

std::string Lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

std::string At(int line, const std::string &what)
{
    return "line " + std::to_string(line) + ": " + what;
}

// Splits at every "|" that is not escaped; the escapes stay for DecodeValue.
std::vector<std::string> SplitColumns(const std::string &line)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '^' && i + 1 < line.size()) {
            out.back() += line[i];
            out.back() += line[++i];
        } else if (line[i] == '|') {
            out.emplace_back();
        } else {
            out.back() += line[i];
        }
    }
    for (auto &c : out)
        c = Trim(c);
    return out;
}

const char kUnsafeName[] =
    "is not a plain relative path (no drive, no leading backslash, no \"/\", no \"..\", no empty "
    "part, no part ending in a dot or blank, no device name such as CON or LPT1, no wildcard";

// A text that the program joins to a directory must stay inside it, as
// the program's reader demands (it would refuse the package).
bool CheckName(const std::string &field, int column, const std::string &value, int line, std::string *error)
{
    if (IsSafeFieldText(field.c_str(), column, value.c_str()))
        return true;
    *error = At(line, field + " \"" + value + "\" " + kUnsafeName +
                          (NameRuleOf(field.c_str(), column) == NAME_PATTERN ? " outside the last part)" : ")"));
    return false;
}

bool ParseNumber(const std::string &text, uint32_t limit, uint32_t *value)
{
    if (text.empty())
        return false;
    const char *p = text.c_str();
    int base = 10;
    if (text.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    for (; *p; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        v = v * (uint64_t)base + (uint64_t)d;
        if (v > limit)
            return false;
    }
    *value = (uint32_t)v;
    return true;
}

bool ParseNumberList(const std::string &text, uint32_t limit, std::vector<uint32_t> *out)
{
    std::string item;
    for (size_t i = 0; i <= text.size(); i++) {
        char c = i < text.size() ? text[i] : ' ';
        if (c == ' ' || c == ',' || c == '\t') {
            if (!item.empty()) {
                uint32_t v;
                if (!ParseNumber(item, limit, &v))
                    return false;
                out->push_back(v);
                item.clear();
            }
        } else {
            item += c;
        }
    }
    return true;
}

bool CheckLength(const std::string &field, const std::string &text, int buffer, int line, std::string *error)
{
    if ((int)text.size() <= buffer - 1)
        return true;
    *error = At(line, field + " is " + std::to_string(text.size()) + " characters long; at most " +
                          std::to_string(buffer - 1) + " fit");
    return false;
}

}  // namespace

bool DecodeValue(const std::string &raw, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '^') {
            *out += raw[i];
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw[i]) {
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '^': *out += '^'; break;
        case '|': *out += '|'; break;
        case 'x': {
            uint32_t v;
            if (i + 2 >= raw.size() || !ParseNumber("0x" + raw.substr(i + 1, 2), 255, &v))
                return false;
            *out += (char)v;
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string EscapeValue(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        bool edge_blank = c == ' ' && (i == 0 || i + 1 == text.size());
        if (c == '^')
            out += "^^";
        else if (c == '\n')
            out += "^n";
        else if (c == '\r')
            out += "^r";
        else if (c == '\t')
            out += "^t";
        else if (c == '|')
            out += "^|";
        else if (c < 0x20 || c == 0x7F || edge_blank) {
            char hex[8];
            snprintf(hex, sizeof hex, "^x%02X", c);
            out += hex;
        } else
            out += (char)c;
    }
    return out;
}

bool ReadManifest(const std::string &path, Manifest *m, std::string *error)
{
    std::string bytes;
    if (!ReadFileBytes(path, &bytes)) {
        *error = "cannot read the manifest";
        return false;
    }
    m->path = path;
    m->texts.assign(kFieldCount, std::string());
    m->numbers.assign(kFieldCount, 0);
    m->words.assign(kFieldCount, {});
    m->lists.assign(kFieldCount, {});
    m->lines.assign(kFieldCount, 0);

    char dir[PATH_BUF];
    DirectoryPart(dir, path.c_str());
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);

    std::string section;
    const FieldInfo *list_field = nullptr;
    int line_no = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                *error = At(line_no, "a section name must end with ]");
                return false;
            }
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            list_field = FindField(section);
            if (list_field && list_field->kind != KIND_LIST && list_field->kind != KIND_RECORDS) {
                *error = At(line_no, section + " is not a list; set it in [header]");
                return false;
            }
            if (!list_field && section != "header" && section != "files" && section != "locator") {
                *error = At(line_no, "unknown section [" + section + "]");
                return false;
            }
            continue;
        }
        if (section.empty()) {
            *error = At(line_no, "text before the first section");
            return false;
        }

        if (section == "header" || section == "locator") {
            size_t eq = line.find('=');
            if (eq == std::string::npos) {
                *error = At(line_no, "expected name = value");
                return false;
            }
            std::string key = Lower(Trim(line.substr(0, eq)));
            std::string value;
            if (!DecodeValue(Trim(line.substr(eq + 1)), &value)) {
                *error = At(line_no, key + " has a bad escape (use ^n ^r ^t ^^ ^| ^xHH)");
                return false;
            }
            if (section == "locator") {
                if (key != "stamp_text") {
                    *error = At(line_no, "[locator] holds only stamp_text");
                    return false;
                }
                if (!CheckLength("stamp_text", value, STAMP_TEXT_BUF, line_no, error))
                    return false;
                m->stamp_text = value;
                m->stamp_line = line_no;
                continue;
            }
            const FieldInfo *f = FindField(key);
            if (!f) {
                *error = At(line_no, "unknown setting " + key);
                return false;
            }
            int index = (int)(f - kFields);
            if (f->kind == KIND_LIST || f->kind == KIND_RECORDS) {
                *error = At(line_no, key + " is a list: put its entries in a [" + key + "] section");
                return false;
            }
            if (m->lines[index]) {
                *error = At(line_no, key + " is already set on line " + std::to_string(m->lines[index]));
                return false;
            }
            m->lines[index] = line_no;
            switch (f->kind) {
            case KIND_TEXT:
                if (!CheckLength(key, value, f->size, line_no, error) ||
                    !CheckName(key, 0, value, line_no, error))
                    return false;
                m->texts[index] = value;
                break;
            case KIND_U16:
                if (!ParseNumber(Trim(value), 0xFFFF, &m->numbers[index])) {
                    *error = At(line_no, key + " must be a number from 0 to 65535 (or 0x0 to 0xFFFF)");
                    return false;
                }
                break;
            case KIND_WORDS:
                if (!ParseNumberList(value, 0xFFFF, &m->words[index])) {
                    *error = At(line_no, key + " must be numbers from 0 to 65535, separated by blanks or commas");
                    return false;
                }
                if (m->words[index].size() > WORDS_MAX) {
                    *error = At(line_no, key + " has " + std::to_string(m->words[index].size()) +
                                             " values; at most 64 fit");
                    return false;
                }
                break;
            case KIND_NUMBERS:
                if (!ParseNumberList(value, 0xFFFFFFFFu, &m->words[index]) || m->words[index].size() > 0xFFFF) {
                    *error = At(line_no, key + " must be 32-bit numbers separated by blanks or commas");
                    return false;
                }
                break;
            default:
                break;
            }
            continue;
        }

        if (section == "files") {
            size_t eq = line.find('=');
            if (eq == std::string::npos) {
                *error = At(line_no, "expected name = source file");
                return false;
            }
            ManifestFile file;
            file.line = line_no;
            file.name = Trim(line.substr(0, eq));
            std::string source = Trim(line.substr(eq + 1));
            if (file.name.size() >= PATH_BUF) {
                *error = At(line_no, "the member name is longer than 259 characters");
                return false;
            }
            if (!IsSafeMemberName(file.name.c_str())) {
                *error = At(line_no, "member name \"" + file.name + "\" " + kUnsafeName + ")");
                return false;
            }
            for (const ManifestFile &other : m->files) {
                if (lstrcmpiA(other.name.c_str(), file.name.c_str()) == 0) {
                    *error = At(line_no, "member " + file.name + " is already listed on line " +
                                             std::to_string(other.line));
                    return false;
                }
            }
            if (source.empty()) {
                *error = At(line_no, "no source file for " + file.name);
                return false;
            }
            bool absolute = source.size() > 1 && (source[1] == ':' || (source[0] == '\\' && source[1] == '\\'));
            if (absolute) {
                file.source = source;
            } else {
                char joined[PATH_BUF];
                if (!JoinPath(joined, dir, source.c_str(), (const char *)nullptr)) {
                    *error = At(line_no, "the source path is too long");
                    return false;
                }
                file.source = joined;
            }
            if (m->files.size() >= 0xFFFF) {
                *error = At(line_no, "more than 65535 members");
                return false;
            }
            m->files.push_back(file);
            continue;
        }

        // A list entry or a spare record.
        std::vector<std::string> columns = SplitColumns(line);
        for (std::string &c : columns) {
            std::string decoded;
            if (!DecodeValue(c, &decoded)) {
                *error = At(line_no, "bad escape (use ^n ^r ^t ^^ ^| ^xHH)");
                return false;
            }
            c = decoded;
        }
        int index = (int)(list_field - kFields);
        m->lines[index] = m->lines[index] ? m->lines[index] : line_no;
        if (list_field->kind == KIND_RECORDS) {
            if (columns.size() < 3) {
                *error = At(line_no, "a spare record is: name | value | numbers | texts...");
                return false;
            }
            ManifestRecord r;
            r.name = columns[0];
            if (!CheckLength("the record name", r.name, SPARE_RECORD_TEXT_BUF, line_no, error))
                return false;
            if (!ParseNumber(columns[1], 0xFFFFFFFFu, &r.value) ||
                !ParseNumberList(columns[2], 0xFFFFFFFFu, &r.values_a) || r.values_a.size() > 0xFFFF) {
                *error = At(line_no, "the record's value and numbers must be 32-bit numbers");
                return false;
            }
            for (size_t i = 3; i < columns.size(); i++) {
                if (!CheckLength("a record text", columns[i], SPARE_RECORD_TEXT_BUF, line_no, error))
                    return false;
                r.texts_b.push_back(columns[i]);
            }
            if (m->records.size() >= SPARE_RECORD_MAX) {
                *error = At(line_no, "more than 20 spare records");
                return false;
            }
            m->records.push_back(r);
            continue;
        }
        if ((int)columns.size() != list_field->size) {
            *error = At(line_no, section + " entries have " + std::to_string(list_field->size) +
                                     " column(s) separated by |; this one has " + std::to_string(columns.size()));
            return false;
        }
        for (size_t c = 0; c < columns.size(); c++)
            if (!CheckLength(section + " text", columns[c], LIST_TEXT_BUF, line_no, error) ||
                !CheckName(section, (int)c, columns[c], line_no, error))
                return false;
        auto &list = m->lists[index];
        size_t limit = (section == "addon_apps" || section == "version_delete_files") ? 64 : 0xFFFF;
        if (list.size() >= limit) {
            *error = At(line_no, section + " has more than " + std::to_string(limit) + " entries");
            return false;
        }
        list.push_back(columns);
    }

    // The version keys and the version file patterns pair by index.
    const FieldInfo *keys = FindField("version_delete_keys");
    const FieldInfo *files = FindField("version_delete_files");
    size_t nkeys = m->words[keys - kFields].size(), nfiles = m->lists[files - kFields].size();
    if (nkeys != nfiles) {
        *error = "version_delete_keys has " + std::to_string(nkeys) + " values but version_delete_files has " +
                 std::to_string(nfiles) + " entries; they pair by index";
        return false;
    }
    return true;
}
