// The first document of a YAML stream as a tree of nodes, composed from
// libyaml's events.
//
// Only composition happens here: anchors are tied to aliases, each node keeps
// its tag, style and starting line, and nothing is interpreted. The texts are
// libyaml's own buffers, taken over rather than copied, because a reply may
// carry a certificate of hundreds of megabytes.
#ifndef SSLPULL_YAML_DOCUMENT_H_
#define SSLPULL_YAML_DOCUMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Collections nested deeper than this are refused. A genuine reply nests four
// deep (the reply, result, data, searched_users). libyaml itself sets no limit,
// and each token it reads costs it a pass over every flow collection open
// around it, so that the time would grow with the square of the depth: under
// this bound a token costs at most a fixed amount, and reading stops as soon
// as a collection opens beyond it, before libyaml has read much further.
inline constexpr size_t kMaxYamlDepth = 32;

// Nodes and children name each other by 32-bit indices: a node costs memory
// in proportion to the reply, and a reply of small values is mostly nodes.
// A document of 2^32 nodes or children would need hundreds of gigabytes
// anyway; reaching that many throws std::bad_alloc.
using YamlIndex = uint32_t;

struct YamlNode {
  enum Shape : unsigned char { kScalar, kMapping, kSequence, kAlias };

  // Scalars: the content as libyaml delivers it for the style. Aliases: the
  // anchor's name. Read it through textView: it may hold NUL bytes, and a
  // text of up to kInlineText bytes is held in the node itself (`inline_text`
  // set), since libyaml's buffer for it would cost a heap block of at least
  // 32 bytes, a reply of small values being mostly such blocks.
  static constexpr size_t kInlineText = sizeof(const char*);
  union {
    const char* text;
    char inline_text[kInlineText];
  };
  // Scalars and aliases: the length of the text. Mappings: how many of its
  // pairs were left out of the tree (see composeFirstDocument).
  size_t length;
  // The explicit tag in full ("tag:yaml.org,2002:str", "!custom", "!"), or
  // null when none was written.
  const char* tag;
  // Line where the node starts, counted from 1: the anchor or tag when one
  // is written, else the scalar's first character (quote or block indicator
  // included), a block mapping's first key, a block sequence's first "-", or
  // a flow collection's bracket.
  size_t line;
  // Collections: the children, at [first, first + count) of the document's
  // child table, keys and values alternating in a mapping. Aliases: the index
  // of the anchored node in `first`.
  YamlIndex first;
  YamlIndex count;
  Shape shape;
  // Scalars: libyaml's plain_implicit, set for an untagged plain scalar and
  // for one tagged with the bare "!". An untagged scalar without it (quoted,
  // or a block) is text whatever it holds.
  bool implicit;
  bool is_inline;  // the text is in inline_text

  std::string_view textView() const {
    if (is_inline) return {inline_text, length};
    return {text, length};
  }
  std::string_view tagView() const { return tag ? std::string_view(tag) : std::string_view(); }
};

// Whether key is a merge key: "<<" plain, or tagged as one.
bool isMergeKey(const YamlNode& key);

// Nodes name each other by index into one table, so that however deep the
// tree, it is neither built nor freed by recursion.
class YamlDocument {
 public:
  static constexpr size_t kNoRoot = static_cast<size_t>(-1);

  YamlDocument() = default;
  ~YamlDocument();
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  // kNoRoot when the stream held no document at all.
  size_t root() const { return root_; }
  size_t size() const { return nodes_.size(); }
  const YamlNode& node(size_t index) const { return nodes_[index]; }
  std::span<const YamlIndex> children(const YamlNode& node) const {
    return {children_.data() + node.first, node.count};
  }

 private:
  friend class YamlComposer;

  // A deque, so that growing never copies the nodes: a vector's last
  // doubling would hold the old table and the new one at once.
  std::deque<YamlNode> nodes_;
  std::vector<YamlIndex> children_;
  size_t root_ = kNoRoot;
};

// Composes the first document of `text` into *doc, which must be fresh, and
// reads nothing after that document's end.
//
// Left out of the tree, so that their cost is the events' time and no memory:
// - the pair of any mapping whose key is an untagged plain scalar without an
//   anchor that is neither one of `kept_keys` nor the merge key "<<" (a reader
//   that looks keys up by their text can never want it), with its value;
// - the items of a sequence that is not the value of a merge key (a reader
//   of text fields and records only tells a sequence by its kind, except where
//   a merge reads its maps).
// Anchored nodes among them are built all the same, outside the tree, for a
// later alias to name. Nesting counts what is left out too. Takes the text by value so that a
// caller can move it in: it is released as soon as libyaml has delivered the
// last event needed, before the tree is used.
//
// Returns nothing on success. On failure returns the error (errnum 0), whose
// text starts with "yaml: ":
// - a syntax or encoding problem: libyaml's own description, preceded by
//   "line N: " when libyaml places the problem past the first line;
// - "unknown anchor 'NAME' referenced" for an alias met before its anchor
//   (NAME as escapeControls shows it);
// - "exceeded max depth of 32" for collections nested deeper than
//   kMaxYamlDepth.
// Memory running out, libyaml's included, throws std::bad_alloc.
std::optional<Error> composeFirstDocument(std::string text, YamlDocument* doc,
                                          std::span<const std::string_view> kept_keys);

#endif  // SSLPULL_YAML_DOCUMENT_H_
