/*
 * Parses template text in one pass into a tree of Text, Field and If nodes, then renders that tree
 * against a map of string or bool values. parse keeps a stack of open blocks, and the bottom entry
 * collects the whole template. Each action goes into the innermost block, an if pushes a new block
 * and end pops it into its parent. execute walks the tree recursively and fails on the first Field
 * or If name it reaches that the data lacks; the bodies of false Ifs are never visited.
 */
#include "tools/webapp/text_template.h"

#include <algorithm>

#include <fmt/core.h>

namespace tolvo::webapp {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns a view into the caller's buffer, so it stays valid only as long as that text does.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ".Name" -> "Name"; "" when the text is not exactly one field reference.
std::string fieldName(std::string_view s) {
  if (s.size() < 2 || s[0] != '.') return "";
  s.remove_prefix(1);
  // A second dot, a space or a trailing "-" fails the identifier check, so ".A.B" and ".Name -"
  // are not fields; a leading digit such as ".9a" is refused as well.
  if (!std::all_of(s.begin(), s.end(), isIdentChar) || (s[0] >= '0' && s[0] <= '9')) return "";
  return std::string(s);
}

}  // namespace

Result<TextTemplate> TextTemplate::parse(std::string name, std::string_view text) {
  auto error = [&](int line, const std::string& what) {
    return failf("template: {}:{}: {}", name, line, what);
  };

  // The open {{if}} blocks; the bottom entry is the template itself.
  std::vector<Node> stack(1);
  size_t pos = 0;
  int line = 1;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    std::string_view before = text.substr(pos, open == std::string_view::npos ? open : open - pos);
    // The line the "{{" sits on: for "a\nb {{.Name" the text before it holds one newline, so 1 + 1
    // = 2.
    const int actionLine = line + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    if (open == std::string_view::npos) {
      stack.back().body.push_back(Node{Node::Kind::Text, std::string(before), line, {}});
      break;
    }
    size_t inner = open + 2;
    // "{{-" trims only when a blank follows; "{{-3}}" would be something else, which we refuse.
    if (inner + 1 < text.size() && text[inner] == '-' && isBlank(text[inner + 1])) {
      while (!before.empty() && isBlank(before.back())) before.remove_suffix(1);
      // Skips the dash and its blank; only `before` was trimmed, so blanks after the action and
      // text already emitted stay as they are.
      inner += 2;
    }
    // Adjacent actions leave no empty Text node between them.
    if (!before.empty()) {
      stack.back().body.push_back(Node{Node::Kind::Text, std::string(before), line, {}});
    }
    // The first "}}" after the opening ends the action, so an action can never contain "}}".
    const size_t close = text.find("}}", inner);
    if (close == std::string_view::npos) return error(actionLine, "unclosed action");
    const std::string_view raw = text.substr(inner, close - inner);
    // raw keeps its spacing for error texts and newline counting; the trimmed form is what gets
    // matched, so "{{ .Name }}" is a field.
    const std::string_view action = trimBlanks(raw);

    if (std::string field = fieldName(action); !field.empty()) {
      stack.back().body.push_back(Node{Node::Kind::Field, field, actionLine, {}});
    } else if (action.starts_with("if") && action.size() > 2 && isBlank(action[2]) &&
               !fieldName(trimBlanks(action.substr(2))).empty()) {
      // Pushed rather than appended, so every node that follows lands in its body until the
      // matching end.
      stack.push_back(Node{Node::Kind::If, fieldName(trimBlanks(action.substr(2))), actionLine, {}});
    } else if (action == "end") {
      if (stack.size() == 1) return error(actionLine, "unexpected {{end}}");
      Node block = std::move(stack.back());
      stack.pop_back();
      // The finished If joins the body of the block beneath it, which is how nesting depth follows
      // the stack.
      stack.back().body.push_back(std::move(block));
    } else {
      return error(actionLine, "unsupported action {{" + std::string(raw) + "}}");
    }
    line = actionLine + static_cast<int>(std::count(raw.begin(), raw.end(), '\n'));
    pos = close + 2;
  }
  if (stack.size() > 1) {
    // Only the innermost unclosed If is reported, at the line where it opened.
    return error(stack.back().line, "{{if ." + stack.back().text + "}} has no {{end}}");
  }
  return TextTemplate(std::move(name), std::move(stack.front().body));
}

Result<std::string> TextTemplate::execute(const TemplateData& data) const {
  std::string out;
  if (auto st = executeNodes(nodes_, data, out); !st) return std::unexpected(st.error());
  return out;
}

Status TextTemplate::executeNodes(const std::vector<Node>& nodes, const TemplateData& data,
                                  std::string& out) const {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::Text) {
      out += node.text;
      continue;
    }
    auto it = data.find(node.text);
    if (it == data.end()) {
      return failf("template: {}:{}: can't evaluate field {}", name_, node.line, node.text);
    }
    const TemplateValue& value = it->second;
    if (node.kind == Node::Kind::Field) {
      if (const auto* s = std::get_if<std::string>(&value)) out += *s;
      else out += std::get<bool>(value) ? "true" : "false";
      continue;
    }
    // A bool is used as it is; a string counts as true only when it is not empty.
    const bool truth = std::holds_alternative<bool>(value) ? std::get<bool>(value)
                                                           : !std::get<std::string>(value).empty();
    if (truth) {
      if (auto st = executeNodes(node.body, data, out); !st) return st;
    }
  }
  return {};
}

}  // namespace tolvo::webapp
