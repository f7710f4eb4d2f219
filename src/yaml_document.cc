#include "yaml_document.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "yaml_scalar.h"

YamlDocument::~YamlDocument() {
  // The texts and tags were allocated by libyaml, which allocates with malloc.
  // A text may be the key: wiped before it is freed.
  for (YamlNode& node : nodes_) {
    if (node.is_inline) {
      explicit_bzero(node.inline_text, sizeof node.inline_text);
    } else if (node.text != nullptr) {
      explicit_bzero(const_cast<char*>(node.text), node.length);
      free(const_cast<char*>(node.text));
    }
    free(const_cast<char*>(node.tag));
  }
}

// Builds the tree from the event stream. Children are gathered on one
// pending stack while their collection is open and moved into the child table
// when it closes, so that every collection's children end up contiguous
// without a container per collection.
//
// What the reader can never look at is not built at all (see
// composeFirstDocument): a reply of millions of small keys costs the events'
// time and no memory. Anchored nodes met there are built all the same, apart
// from the tree, for an alias may name them later.
class YamlComposer {
 public:
  YamlComposer(YamlDocument* doc, std::span<const std::string_view> kept_keys)
      : doc_(doc), kept_keys_(kept_keys) {}

  std::optional<Error> compose(std::string text);

 private:
  static constexpr size_t kSkipped = static_cast<size_t>(-1);

  struct Open {
    size_t node;  // kSkipped: a collection left out whole
    size_t base;  // where its children start on pending_
    bool mapping;
    // Mappings: whether the next child is a key; whether the value to come
    // is left out (its key was); whether the last key was the merge key.
    bool at_key = true;
    bool skip_value = false;
    bool merge_value = false;
    // Sequences: whether the items are kept (the value of a merge key).
    bool keep_items = false;
  };

  enum class Step { kMore, kDone, kFailed };
  // On kFailed, failure_ holds the error's text.
  Step handle(yaml_event_t* event);
  size_t newNode(YamlNode::Shape shape, const yaml_event_t& event);
  bool keeping() const;
  bool droppedKey(const yaml_event_t& event) const;
  void attach(size_t index);
  void completed();
  void remember(const yaml_char_t* anchor, size_t index);
  bool openCollection(YamlNode::Shape shape, yaml_event_t* event);
  void closeCollection();

  YamlDocument* doc_;
  std::span<const std::string_view> kept_keys_;
  std::vector<Open> open_;
  std::vector<YamlIndex> pending_;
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

// The reply as libyaml reads it: copied into libyaml's own buffer a block
// at a time, never looked at again once copied. The pages read are handed
// back to the system as reading goes on, so that the reply does not stay
// resident beside a huge scalar libyaml builds from it.
struct Input {
  const char* data;
  size_t size;
  size_t offset = 0;
  uintptr_t released = 0;        // pages below this are handed back
  uintptr_t first_released = 0;  // and from this on, once any was

  static int read(void* self, unsigned char* buffer, size_t size, size_t* size_read) {
    Input* in = static_cast<Input*>(self);
    const size_t n = std::min(size, in->size - in->offset);
    memcpy(buffer, in->data + in->offset, n);
    in->offset += n;
    *size_read = n;
    in->release();
    return 1;
  }

  void release() {
    constexpr uintptr_t kStep = uintptr_t{1} << 20;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(data);
    if (released == 0) released = (base + page - 1) / page * page;
    const uintptr_t read_to = (base + offset) / page * page;
    if (read_to >= released + kStep) {
      // Page addresses are rounded as integers; the pointer only goes to madvise.
      madvise(reinterpret_cast<void*>(released),  // NOLINT(performance-no-int-to-ptr)
              read_to - released, MADV_DONTNEED);
      if (first_released == 0) first_released = released;
      released = read_to;
    }
  }

  // Zeroes what was not handed back: the reply may hold the key. The pages
  // handed back read as zeros already, and writing them would only bring
  // them back.
  void wipeKept() {
    char* begin = const_cast<char*>(data);
    if (first_released == 0) {
      explicit_bzero(begin, size);
      return;
    }
    char* const end = begin + size;
    // The page addresses release() rounded as integers, back into the buffer.
    char* const first =
        reinterpret_cast<char*>(first_released);           // NOLINT(performance-no-int-to-ptr)
    char* const last = reinterpret_cast<char*>(released);  // NOLINT(performance-no-int-to-ptr)
    explicit_bzero(begin, first - begin);
    explicit_bzero(last, end - last);
  }
};

// Scalars of this length or more are given back the room libyaml left past
// their end.
constexpr size_t kShrinkFrom = size_t{1} << 20;

char* take(yaml_char_t** field) {
  char* taken = reinterpret_cast<char*>(*field);
  *field = nullptr;
  return taken;
}

// The node's text from libyaml's buffer: copied into the node when it fits,
// the buffer then wiped and freed, else taken over.
void takeText(YamlNode* node, yaml_char_t** field, size_t length) {
  node->length = length;
  if (length > YamlNode::kInlineText) {
    node->text = take(field);
    return;
  }
  char* buffer = take(field);
  node->is_inline = true;
  memcpy(node->inline_text, buffer, length);
  explicit_bzero(buffer, length);
  free(buffer);
}

}  // namespace

size_t YamlComposer::newNode(YamlNode::Shape shape, const yaml_event_t& event) {
  if (doc_->nodes_.size() >= std::numeric_limits<YamlIndex>::max()) throw std::bad_alloc();
  doc_->nodes_.push_back(YamlNode{});
  YamlNode& node = doc_->nodes_.back();
  node.shape = shape;
  node.line = event.start_mark.line + 1;
  return doc_->nodes_.size() - 1;
}

// Whether a node that starts now takes its place in the tree.
bool YamlComposer::keeping() const {
  if (open_.empty()) return true;
  const Open& top = open_.back();
  if (top.node == kSkipped) return false;
  return top.mapping ? !top.skip_value : top.keep_items;
}

// Whether the scalar starting now is a key left out with its value: an
// untagged plain scalar without anchor, which reads as its own text (or as
// null, which names nothing either), and not one of the keys kept.
bool YamlComposer::droppedKey(const yaml_event_t& event) const {
  if (open_.empty()) return false;
  const Open& top = open_.back();
  if (!top.mapping || !top.at_key || top.node == kSkipped || top.skip_value) return false;
  const auto& scalar = event.data.scalar;
  if (scalar.anchor || scalar.tag || !scalar.plain_implicit) return false;
  std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
  if (text == "<<") return false;
  for (std::string_view kept : kept_keys_)
    if (text == kept) return false;
  return true;
}

bool isMergeKey(const YamlNode& key) {
  return key.shape == YamlNode::kScalar && key.textView() == "<<" &&
         (key.implicit || key.tagView() == kMergeTag);
}

void YamlComposer::attach(size_t index) {
  if (open_.empty()) {
    doc_->root_ = index;
    return;
  }
  pending_.push_back(static_cast<YamlIndex>(index));
  Open& top = open_.back();
  if (!top.mapping) return;
  if (top.at_key) {
    const YamlNode& key = doc_->nodes_[index];
    top.merge_value = isMergeKey(key);
  }
  top.at_key = !top.at_key;
}

// A node has ended: when it was the value of a key left out, the mapping
// goes on with a key.
void YamlComposer::completed() {
  if (open_.empty()) return;
  Open& top = open_.back();
  if (top.mapping && top.skip_value) {
    top.skip_value = false;
    top.at_key = true;
  }
}

void YamlComposer::remember(const yaml_char_t* anchor, size_t index) {
  // A later anchor of the same name takes over from there on.
  if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = index;
}

bool YamlComposer::openCollection(YamlNode::Shape shape, yaml_event_t* event) {
  if (open_.size() >= kMaxYamlDepth) {
    failure_ = "yaml: exceeded max depth of " + std::to_string(kMaxYamlDepth);
    return false;
  }
  bool mapping = shape == YamlNode::kMapping;
  const yaml_char_t* anchor =
      mapping ? event->data.mapping_start.anchor : event->data.sequence_start.anchor;
  const bool keep = keeping();
  if (!keep && !anchor) {
    open_.push_back({kSkipped, pending_.size(), mapping});
    return true;
  }
  // Items are read only from a sequence given as a merge key's value.
  const bool keep_items = keep && !mapping && !open_.empty() && open_.back().mapping &&
                          !open_.back().at_key && open_.back().merge_value;
  size_t index = newNode(shape, *event);
  doc_->nodes_[index].tag =
      take(mapping ? &event->data.mapping_start.tag : &event->data.sequence_start.tag);
  // The anchor is known from the start, so that an alias inside the
  // collection itself composes; decoding it is what fails.
  remember(anchor, index);
  if (keep) attach(index);
  Open open{index, pending_.size(), mapping};
  open.keep_items = keep_items;
  open_.push_back(open);
  return true;
}

void YamlComposer::closeCollection() {
  Open open = open_.back();
  open_.pop_back();
  if (open.node != kSkipped) {
    YamlNode& node = doc_->nodes_[open.node];
    if (doc_->children_.size() + (pending_.size() - open.base) >=
        std::numeric_limits<YamlIndex>::max())
      throw std::bad_alloc();
    node.first = static_cast<YamlIndex>(doc_->children_.size());
    node.count = static_cast<YamlIndex>(pending_.size() - open.base);
    doc_->children_.insert(doc_->children_.end(),
                           pending_.begin() + static_cast<ptrdiff_t>(open.base), pending_.end());
    pending_.resize(open.base);
  }
  completed();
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
      if (droppedKey(*event)) {
        Open& top = open_.back();
        top.skip_value = true;
        top.at_key = false;
        ++doc_->nodes_[top.node].length;
        return Step::kMore;
      }
      const bool keep = keeping();
      if (!keep && !event->data.scalar.anchor) {
        completed();
        return Step::kMore;
      }
      size_t index = newNode(YamlNode::kScalar, *event);
      YamlNode& node = doc_->nodes_[index];
      node.implicit = event->data.scalar.plain_implicit != 0;
      takeText(&node, &event->data.scalar.value, event->data.scalar.length);
      // libyaml grows a scalar's buffer by doubling and clears what it adds,
      // so that a huge one may hold up to twice its length in memory in use:
      // what lies past the text goes back now.
      if (node.length >= kShrinkFrom) {
        if (char* shrunk =
                static_cast<char*>(realloc(const_cast<char*>(node.text), node.length + 1)))
          node.text = shrunk;
      }
      node.tag = take(&event->data.scalar.tag);
      remember(event->data.scalar.anchor, index);
      if (keep)
        attach(index);
      else
        completed();
      return Step::kMore;
    }
    case YAML_ALIAS_EVENT: {
      const char* name = reinterpret_cast<const char*>(event->data.alias.anchor);
      auto found = anchors_.find(name);
      if (found == anchors_.end()) {
        failure_ = "yaml: unknown anchor '" + escapeControls(name) + "' referenced";
        return Step::kFailed;
      }
      // An alias has no anchor of its own: one left out is simply gone.
      if (!keeping()) {
        completed();
        return Step::kMore;
      }
      size_t index = newNode(YamlNode::kAlias, *event);
      YamlNode& node = doc_->nodes_[index];
      node.first = static_cast<YamlIndex>(found->second);
      takeText(&node, &event->data.alias.anchor, strlen(name));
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
  // libyaml reports memory running out as a parse failure of its own; the run
  // ends on it as it does wherever memory runs out.
  if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
  Input input{text.data(), text.size()};
  yaml_parser_set_input(&parser, &Input::read, &input);
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      if (parser.error == YAML_MEMORY_ERROR) {
        yaml_parser_delete(&parser);
        throw std::bad_alloc();
      }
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
  input.wipeKept();
  std::string().swap(text);
  if (!ok) return Error{0, std::move(failure_)};
  return std::nullopt;
}

std::optional<Error> composeFirstDocument(std::string text, YamlDocument* doc,
                                          std::span<const std::string_view> kept_keys) {
  YamlComposer composer(doc, kept_keys);
  return composer.compose(std::move(text));
}
