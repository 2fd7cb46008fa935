#include "vorna/vdf.hpp"

#include "vorna/fsutil.hpp"

namespace vorna {

std::vector<VdfToken> vdf_tokens(std::string_view text) {
    std::vector<VdfToken> out;
    size_t i = 0;
    const size_t n = text.size();
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (i < n) {
        char c = text[i];
        if (is_space(c)) {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '{' || c == '}') {
            out.push_back({c == '{' ? VdfToken::Kind::Open : VdfToken::Kind::Close, {}});
            ++i;
        } else if (c == '"') {
            std::string s;
            ++i;
            while (i < n && text[i] != '"' && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '\\' || text[i + 1] == '"')) {
                    s += text[i + 1];
                    i += 2;
                } else {
                    s += text[i++];
                }
            }
            if (i < n && text[i] == '"') ++i;
            if (!s.empty() && s.back() == '\r') s.pop_back();
            out.push_back({VdfToken::Kind::Text, std::move(s)});
        } else {
            size_t start = i;
            while (i < n && !is_space(text[i]) && text[i] != '"' && text[i] != '{' && text[i] != '}')
                ++i;
            out.push_back({VdfToken::Kind::Text, std::string(text.substr(start, i - start))});
        }
    }
    return out;
}

namespace {
constexpr int MAX_DEPTH = 64;

// Reads members until a '}' or the end; `pos` is left after the closing brace.
void parse_members(const std::vector<VdfToken>& toks, size_t& pos, VdfNode& into, int depth) {
    while (pos < toks.size()) {
        const VdfToken& t = toks[pos];
        if (t.kind == VdfToken::Kind::Close) {
            ++pos;
            if (depth > 0) return;
            continue; // a stray '}' at the top level
        }
        if (t.kind == VdfToken::Kind::Open) {
            // A block without a key: read it and drop it.
            ++pos;
            VdfNode ignored;
            if (depth < MAX_DEPTH) parse_members(toks, pos, ignored, depth + 1);
            continue;
        }
        VdfNode node;
        node.key = t.text;
        ++pos;
        if (pos < toks.size() && toks[pos].kind == VdfToken::Kind::Open) {
            ++pos;
            node.is_block = true;
            if (depth < MAX_DEPTH) {
                parse_members(toks, pos, node, depth + 1);
            } else {
                // Too deep: skip the block's tokens without building it.
                int level = 1;
                while (pos < toks.size() && level > 0) {
                    if (toks[pos].kind == VdfToken::Kind::Open) ++level;
                    if (toks[pos].kind == VdfToken::Kind::Close) --level;
                    ++pos;
                }
            }
        } else if (pos < toks.size() && toks[pos].kind == VdfToken::Kind::Text) {
            node.value = toks[pos].text;
            ++pos;
        }
        into.children.push_back(std::move(node));
    }
}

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
    auto toks = vdf_tokens(text);
    VdfNode root;
    root.is_block = true;
    size_t pos = 0;
    parse_members(toks, pos, root, 0);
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
