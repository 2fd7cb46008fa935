#include "vorna/vdf.hpp"

#include "vorna/fsutil.hpp"

namespace vorna {

namespace {

struct VdfToken {
    enum class Kind { Text, Open, Close };
    Kind kind = Kind::Text;
    std::string text; // the token's text with escapes resolved (Text only)
};

// Hands out one token at a time (quoted or bare texts, '{' and '}'), so that a text of nothing but
// braces costs no memory beyond itself.
class VdfLexer {
  public:
    explicit VdfLexer(std::string_view text) : text_(text) {}

    // The next token into `out`; false at the end of the text.
    bool next(VdfToken& out) {
        const size_t n = text_.size();
        while (i_ < n) {
            const char c = text_[i_];
            if (is_space(c)) {
                ++i_;
            } else if (c == '/' && i_ + 1 < n && text_[i_ + 1] == '/') {
                while (i_ < n && text_[i_] != '\n')
                    ++i_;
            } else if (c == '{' || c == '}') {
                out.kind = c == '{' ? VdfToken::Kind::Open : VdfToken::Kind::Close;
                out.text.clear();
                ++i_;
                return true;
            } else if (c == '"') {
                out.kind = VdfToken::Kind::Text;
                out.text.clear();
                ++i_;
                while (i_ < n && text_[i_] != '"' && text_[i_] != '\n') {
                    if (text_[i_] == '\\' && i_ + 1 < n && (text_[i_ + 1] == '\\' || text_[i_ + 1] == '"')) {
                        out.text += text_[i_ + 1];
                        i_ += 2;
                    } else {
                        out.text += text_[i_++];
                    }
                }
                if (i_ < n && text_[i_] == '"') ++i_;
                if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
                return true;
            } else {
                const size_t start = i_;
                while (i_ < n && !is_space(text_[i_]) && text_[i_] != '"' && text_[i_] != '{' &&
                       text_[i_] != '}')
                    ++i_;
                out.kind = VdfToken::Kind::Text;
                out.text.assign(text_.substr(start, i_ - start));
                return true;
            }
        }
        return false;
    }

  private:
    static bool is_space(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    }

    std::string_view text_;
    size_t i_ = 0;
};

constexpr int MAX_DEPTH = 64;

struct VdfParser {
    VdfLexer lexer;
    VdfToken token;
    bool have = false; // `token` holds a token not yet used
    size_t nodes = 0;  // members kept so far
    bool full = false; // VDF_MAX_NODES reached: the rest of the text is passed over

    bool peek() {
        if (!have) have = lexer.next(token);
        return have;
    }
    void take() { have = false; }

    // Passes over the rest of a block whose '{' was taken, nested blocks included.
    void skip_block() {
        int level = 1;
        while (level > 0 && peek()) {
            if (token.kind == VdfToken::Kind::Open) ++level;
            if (token.kind == VdfToken::Kind::Close) --level;
            take();
        }
    }

    // Reads members until a '}' or the end; the closing brace is taken.
    void members(VdfNode& into, int depth) {
        while (!full && peek()) {
            if (token.kind == VdfToken::Kind::Close) {
                take();
                if (depth > 0) return;
                continue; // a stray '}' at the top level
            }
            if (token.kind == VdfToken::Kind::Open) {
                // A block without a key: read it and drop it.
                take();
                if (depth < MAX_DEPTH) {
                    VdfNode ignored;
                    members(ignored, depth + 1);
                }
                continue;
            }
            if (nodes == VDF_MAX_NODES) {
                full = true;
                return;
            }
            ++nodes;
            VdfNode node;
            node.key = std::move(token.text);
            take();
            if (peek() && token.kind == VdfToken::Kind::Open) {
                take();
                node.is_block = true;
                if (depth < MAX_DEPTH)
                    members(node, depth + 1);
                else
                    skip_block(); // too deep: passed over without building it
            } else if (peek() && token.kind == VdfToken::Kind::Text) {
                node.value = std::move(token.text);
                take();
            }
            into.children.push_back(std::move(node));
        }
    }
};

void collect(const VdfNode& node, std::string_view key, std::vector<std::string>& out) {
    for (const auto& c : node.children) {
        if (c.is_block) {
            collect(c, key, out);
        } else if (c.key == key) {
            out.push_back(c.value);
        }
    }
}

} // namespace

const VdfNode* VdfNode::child(std::string_view k) const {
    for (const auto& c : children) {
        if (iequals_ascii(c.key, k)) return &c;
    }
    return nullptr;
}

const VdfNode* VdfNode::find(std::initializer_list<std::string_view> keys) const {
    const VdfNode* node = this;
    for (auto k : keys) {
        node = node->child(k);
        if (!node) return nullptr;
    }
    return node;
}

VdfNode parse_vdf(std::string_view text) {
    VdfParser parser{VdfLexer(text)};
    VdfNode root;
    root.is_block = true;
    parser.members(root, 0);
    return root;
}

Result<VdfNode> read_vdf_file(const fs::path& path) {
    auto text = read_file(path, VDF_MAX_BYTES);
    if (!text) return fail(text.error());
    return parse_vdf(*text);
}

std::vector<std::string> vdf_values_of(const VdfNode& node, std::string_view key) {
    std::vector<std::string> out;
    collect(node, key, out);
    return out;
}

} // namespace vorna
