// Writes one manual page per exported function, kx_Name.3, from the
// contracts in tolvane.h: the comment above each prototype is the page's
// description, so the header and the pages cannot disagree.
//
//   kx_pages HEADER OUT_DIR VERSION
//
// Comments directly above #define lines describe constants; they join the
// pages of the functions they name. A banner (a comment between two rules
// of dashes) is the NOTES of the functions below it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Name and value come from a #define line; what is its trailing comment's text, and it is empty
// when the line has none.
struct Constant {
    std::string name, value, what;
};

// summary is the contract's first sentence, description its troff paragraphs, and notes the banner
// text in force when the prototype was read; constants are filled in only after the whole header
// is parsed.
struct Function {
    std::string name, prototype, summary, description, notes;
    std::vector<std::string> group;  // functions declared under the same comment
    std::vector<Constant> constants;
};

// Only spaces and tabs are stripped; a line of nothing else gives "".
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// One comment line without its markers: "/* text", " * text", "text */".
std::string comment_text(std::string line) {
    line = trim(line);
    if (starts_with(line, "/*")) line = line.substr(2);
    // For example, " * Returns 0." gives "Returns 0." and a lone "*" gives "", which paragraphs()
    // reads as a paragraph break.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "*/") == 0) line.resize(line.size() - 2);
    line = trim(line);
    if (starts_with(line, "* ") || line == "*") line = line.substr(1);
    return trim(line);
}

bool is_rule(const std::string& line) { return std::regex_match(trim(line), std::regex(R"(/\* -{10,} \*/)")); }

// Text as troff reads it: backslashes doubled, no line starting with a
// control character.
std::string troff(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // "\&" is zero-width, so a leading '.' or '\'' prints as text instead of starting a troff
        // request.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// Paragraphs of a comment: its lines joined, "Extension." kept where it stands.
std::string paragraphs(const std::vector<std::string>& lines) {
    std::string out, para;
    auto flush = [&] {
        if (para.empty()) return;
        // ".PP" goes only between paragraphs, so the first one follows its ".SH" directly; several
        // blank lines in a row, or leading ones, make no empty paragraph.
        out += (out.empty() ? "" : ".PP\n") + troff(para) + "\n";
        para.clear();
    };
    for (const auto& l : lines) {
        if (l.empty()) {
            flush();
            continue;
        }
        para += (para.empty() ? "" : " ") + l;
    }
    flush();
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    // Blank lines vanish when joining: {"a", "", "b"} gives "a b".
    for (const auto& l : lines) s += (s.empty() || l.empty() ? "" : " ") + l;
    return s;
}

std::string first_sentence(const std::string& text) {
    std::string t = text;
    // "Extension. Opens a stream. Returns..." gives "Opens a stream"; with no ". " the whole text
    // is kept, minus a final period.
    if (starts_with(t, "Extension. ")) t = t.substr(11);
    if (starts_with(t, "Extension of behaviour: ")) t = t.substr(24);
    size_t dot = t.find(". ");
    std::string s = dot == std::string::npos ? t : t.substr(0, dot);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::set<std::string> names_in(const std::string& text) {
    std::set<std::string> out;
    // \b rejects a match inside a longer identifier such as "_kx_Read"; only letters follow "kx_",
    // so "kx_Read2" yields "kx_Read".
    std::regex re(R"(\bkx_[A-Za-z]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

std::string upper(std::string s) {
    // The cast keeps negative char values out of std::toupper, where they are undefined.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means wrong usage; 1 means unreadable input, no contract found, or a page that
    // could not be written.
    if (argc != 4) {
        std::cerr << "usage: kx_pages HEADER OUT_DIR VERSION\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "kx_pages: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);

    std::vector<Function> functions;
    std::vector<std::pair<std::string, std::vector<Constant>>> constant_groups;  // comment, constants
    std::vector<std::string> comment, banner;
    std::string notes;
    bool in_banner = false;
    // Captures the name, a single-token value and optional same-line comment text; the whole
    // trimmed line must match.
    const std::regex define_re(R"(#define\s+(KX_[A-Z0-9_]+)\s+(\S+)\s*(?:/\*\s*(.*?)\s*\*/)?\s*)");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string line = trim(lines[i]);
        // Rules alternate between opening and closing a banner. A closing rule sets notes, which
        // then stay on every later function until another banner closes.
        if (is_rule(line)) {
            if (in_banner) notes = joined(banner);
            in_banner = !in_banner;
            banner.clear();
            continue;
        }
        if (in_banner) {
            banner.push_back(comment_text(line));
            continue;
        }
        if (starts_with(line, "/*")) {
            comment.clear();
            for (;; ++i) {
                comment.push_back(comment_text(lines[i]));
                if (lines[i].find("*/") != std::string::npos || i + 1 == lines.size()) break;
            }
            continue;
        }
        std::smatch m;
        // A run of consecutive #define lines forms one group. The loop stops on the first line
        // that doesn't match, and --i lets the outer loop handle that line.
        if (std::regex_match(line, m, define_re) && !comment.empty()) {
            std::vector<Constant> group;
            for (std::string l; i < lines.size() && std::regex_match(l = trim(lines[i]), m, define_re); ++i)
                group.push_back({m[1], m[2], m[3]});
            --i;
            constant_groups.push_back({joined(comment), group});
            comment.clear();
            continue;
        }
        if (starts_with(line, "KX_API ") && !comment.empty()) {
            std::vector<std::string> group;
            size_t first = functions.size();
            for (; i < lines.size() && starts_with(trim(lines[i]), "KX_API "); ++i) {
                std::string proto = trim(lines[i]);
                while (proto.find(';') == std::string::npos && i + 1 < lines.size()) proto += " " + trim(lines[++i]);
                proto = std::regex_replace(proto, std::regex(R"(^KX_API\s+|\s*KX_NOEXCEPT)"), "");
                std::smatch nm;
                // A prototype with no kx_ name is consumed but makes no page.
                if (!std::regex_search(proto, nm, std::regex(R"((kx_[A-Za-z]+)\s*\()"))) continue;
                functions.push_back({nm[1], proto, first_sentence(joined(comment)), paragraphs(comment), notes, {}, {}});
                group.push_back(nm[1]);
            }
            --i;
            // The group is known only once every prototype in the run has been read, so it is
            // copied to each member afterwards.
            for (size_t f = first; f < functions.size(); ++f) functions[f].group = group;
            comment.clear();
            continue;
        }
        // Any other non-blank line breaks the link, so a contract may be separated from its
        // prototype only by blank lines.
        if (!line.empty()) comment.clear();
    }
    if (functions.empty()) {
        std::cerr << "kx_pages: no function with a contract found in " << argv[1] << "\n";
        return 1;
    }
    // Each group joins every function its comment names; names with no function are ignored, and a
    // function named by two groups gets both.
    for (auto& [text, group] : constant_groups)
        for (const auto& name : names_in(text))
            for (auto& f : functions)
                if (f.name == name) f.constants.insert(f.constants.end(), group.begin(), group.end());

    for (const auto& f : functions) {
        std::ostringstream p;
        // .TH arguments: title, section 3, empty date, source, manual name.
        p << ".TH " << upper(f.name) << " 3 \"\" \"Tolvane " << argv[3] << "\" \"Tolvane functions\"\n";
        p << ".\\\" Generated from tolvane.h: edit the comment there, not this page.\n";
        p << ".SH NAME\n" << f.name << " \\- " << troff(f.summary) << "\n";
        p << ".SH SYNOPSIS\n.nf\n.B #include <tolvane.h>\n.PP\n" << troff(f.prototype) << "\n.fi\n";
        p << ".PP\nLink with \\fB\\-ltolvane\\fP (pkg-config: \\fBtolvane\\fP; CMake: \\fBTolvane::tolvane\\fP).\n";
        p << ".SH DESCRIPTION\n" << f.description;
        if (!f.constants.empty()) {
            p << ".SH CONSTANTS\n";
            for (const auto& c : f.constants) {
                p << ".TP\n.B " << c.name << "\n" << troff(c.value);
                if (!c.what.empty()) p << ": " << troff(c.what);
                p << "\n";
            }
        }
        p << ".SH NOTES\n";
        if (!f.notes.empty()) p << troff(f.notes) << "\n.PP\n";
        p << "Also exported as \\fB_" << f.name << "\\fP.\n";
        // std::set gives the SEE ALSO entries in sorted order without duplicates; a page never
        // lists itself.
        std::set<std::string> see = names_in(f.description);
        see.insert(f.group.begin(), f.group.end());
        see.erase(f.name);
        p << ".SH SEE ALSO\n";
        for (const auto& s : see) p << ".BR " << s << " (3),\n";
        p << ".BR tolvane (1)\n";
        // The output folder must already exist. A failed open shows up as !out after the write,
        // which stops the run with earlier pages already written.
        std::ofstream out(std::string(argv[2]) + "/" + f.name + ".3");
        out << p.str();
        if (!out) {
            std::cerr << "kx_pages: cannot write " << argv[2] << "/" << f.name << ".3\n";
            return 1;
        }
    }
    return 0;
}
