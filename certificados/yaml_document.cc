#include "yaml_document.h"

#include <stdlib.h>
#include <string.h>
#include <yaml.h>

#include <string>
#include <string_view>
#include <unordered_map>

YamlDocument::~YamlDocument() {
  // The texts and tags were allocated by libyaml, which allocates with malloc.
  for (YamlNode& node : nodes_) {
    free(const_cast<char*>(node.text));
    free(const_cast<char*>(node.tag));
  }
}

// Builds the tree from the event stream. Children are gathered on one
// pending stack while their collection is open and moved into the child table
// when it closes, so that every collection's children end up contiguous
// without a container per collection.
class YamlComposer {
 public:
  explicit YamlComposer(YamlDocument* doc) : doc_(doc) {}

  std::optional<Error> compose(std::string text);

 private:
  struct Open {
    size_t node;
    size_t base;  // where its children start on pending_
  };

  enum class Step { kMore, kDone, kFailed };
  // On kFailed, failure_ holds the error's text.
  Step handle(yaml_event_t* event);
  size_t newNode(YamlNode::Kind kind, const yaml_event_t& event);
  void attach(size_t index);
  void remember(const yaml_char_t* anchor, size_t index);
  bool openCollection(YamlNode::Kind kind, yaml_event_t* event);
  void closeCollection();

  YamlDocument* doc_;
  std::vector<Open> open_;
  std::vector<size_t> pending_;
  std::unordered_map<std::string, size_t> anchors_;
  std::string failure_;
};

namespace {

std::string syntaxError(const yaml_parser_t& parser) {
  std::string text = "yaml: ";
  // libyaml counts lines from 0. Encoding problems come from its reader,
  // which sets no mark at all, so they carry no line either.
  if (parser.problem_mark.line != 0)
    text += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
  std::string_view problem =
      parser.problem ? parser.problem : "unknown problem parsing YAML content";
  // libyaml 0.2.5 names a tab that indents a line after a plain value on its
  // own; everywhere else a tab where indentation belongs is a character that
  // cannot start any token, and users see one text for one mistake.
  if (problem == "found a tab character that violates indentation")
    problem = "found character that cannot start any token";
  text += problem;
  return text;
}

char* take(yaml_char_t** field) {
  char* taken = reinterpret_cast<char*>(*field);
  *field = nullptr;
  return taken;
}

}  // namespace

size_t YamlComposer::newNode(YamlNode::Kind kind, const yaml_event_t& event) {
  doc_->nodes_.push_back(YamlNode{});
  YamlNode& node = doc_->nodes_.back();
  node.kind = kind;
  node.line = event.start_mark.line + 1;
  return doc_->nodes_.size() - 1;
}

void YamlComposer::attach(size_t index) {
  if (open_.empty())
    doc_->root_ = index;
  else
    pending_.push_back(index);
}

void YamlComposer::remember(const yaml_char_t* anchor, size_t index) {
  // A later anchor of the same name takes over from there on.
  if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = index;
}

bool YamlComposer::openCollection(YamlNode::Kind kind, yaml_event_t* event) {
  if (open_.size() >= kMaxYamlDepth) {
    failure_ = "yaml: exceeded max depth of " + std::to_string(kMaxYamlDepth);
    return false;
  }
  size_t index = newNode(kind, *event);
  bool mapping = kind == YamlNode::kMapping;
  doc_->nodes_[index].tag =
      take(mapping ? &event->data.mapping_start.tag : &event->data.sequence_start.tag);
  // The anchor is known from the start, so that an alias inside the
  // collection itself composes; decoding it is what fails.
  remember(mapping ? event->data.mapping_start.anchor : event->data.sequence_start.anchor, index);
  attach(index);
  open_.push_back({index, pending_.size()});
  return true;
}

void YamlComposer::closeCollection() {
  Open open = open_.back();
  open_.pop_back();
  YamlNode& node = doc_->nodes_[open.node];
  node.first = doc_->children_.size();
  node.count = pending_.size() - open.base;
  doc_->children_.insert(doc_->children_.end(),
                         pending_.begin() + static_cast<ptrdiff_t>(open.base), pending_.end());
  pending_.resize(open.base);
}

YamlComposer::Step YamlComposer::handle(yaml_event_t* event) {
  switch (event->type) {
    case YAML_STREAM_START_EVENT:
    case YAML_DOCUMENT_START_EVENT:
      return Step::kMore;
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      return Step::kDone;
    case YAML_SCALAR_EVENT: {
      size_t index = newNode(YamlNode::kScalar, *event);
      YamlNode& node = doc_->nodes_[index];
      node.implicit = event->data.scalar.plain_implicit != 0;
      node.length = event->data.scalar.length;
      node.text = take(&event->data.scalar.value);
      node.tag = take(&event->data.scalar.tag);
      remember(event->data.scalar.anchor, index);
      attach(index);
      return Step::kMore;
    }
    case YAML_ALIAS_EVENT: {
      const char* name = reinterpret_cast<const char*>(event->data.alias.anchor);
      auto found = anchors_.find(name);
      if (found == anchors_.end()) {
        failure_ = std::string("yaml: unknown anchor '") + name + "' referenced";
        return Step::kFailed;
      }
      size_t index = newNode(YamlNode::kAlias, *event);
      YamlNode& node = doc_->nodes_[index];
      node.first = found->second;
      node.length = strlen(name);
      node.text = take(&event->data.alias.anchor);
      attach(index);
      return Step::kMore;
    }
    case YAML_MAPPING_START_EVENT:
      return openCollection(YamlNode::kMapping, event) ? Step::kMore : Step::kFailed;
    case YAML_SEQUENCE_START_EVENT:
      return openCollection(YamlNode::kSequence, event) ? Step::kMore : Step::kFailed;
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT:
      closeCollection();
      return Step::kMore;
    case YAML_NO_EVENT:
      break;
  }
  return Step::kMore;
}

std::optional<Error> YamlComposer::compose(std::string text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser))
    return Error{0, "yaml: unknown problem parsing YAML content"};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      failure_ = syntaxError(parser);
      ok = false;
      break;
    }
    Step step = handle(&event);
    yaml_event_delete(&event);
    if (step == Step::kMore) continue;
    ok = step == Step::kDone;
    break;
  }
  yaml_parser_delete(&parser);
  // The tree holds everything it needs in buffers of its own; the reply can
  // go now rather than live on beside it while the tree is decoded.
  std::string().swap(text);
  if (!ok) return Error{0, std::move(failure_)};
  return std::nullopt;
}

std::optional<Error> composeFirstDocument(std::string text, YamlDocument* doc) {
  YamlComposer composer(doc);
  return composer.compose(std::move(text));
}
