#include "reply_decoder.h"

#include <string_view>
#include <vector>

#include "yaml_document.h"
#include "yaml_scalar.h"

namespace {

// The three records a mapping can fill. There is only ever one API, so a
// record is named rather than pointed at.
enum class Record : unsigned char { kApi, kResult, kData };

const char* recordName(Record record) {
  switch (record) {
    case Record::kApi:
      return "API";
    case Record::kResult:
      return "API.Result";
    case Record::kData:
      return "API.Result.Data";
  }
  return "";
}

// Merges and aliases let a few hundred bytes stand for billions of values.
// Small documents may come almost entirely from aliases; the larger the
// document, the smaller the share of it that may, so that the work stays in
// proportion to what was actually written.
double allowedAliasRatio(size_t steps) {
  constexpr double kLow = 400000;
  constexpr double kHigh = 4000000;
  if (static_cast<double>(steps) <= kLow) return 0.99;
  if (static_cast<double>(steps) >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((static_cast<double>(steps) - kLow) / (kHigh - kLow));
}

// Walks the tree into the record. Mappings into records, merges and aliases
// are worked off an explicit stack rather than by recursion: a chain of
// anchors, each merging the one before, is as deep as the reply is long.
class ReplyDecoder {
 public:
  ReplyDecoder(const YamlDocument& doc, API* api)
      : doc_(doc), api_(api), expanding_(doc.size(), false) {}

  bool run(std::string* error);

 private:
  struct Frame {
    enum Op : unsigned char {
      kDecode,      // decode `node` into `record`
      kPairs,       // the pairs of mapping `node` from pair `next` on
      kMergeItems,  // the items of merged sequence `node` before `next`
      kLeaveAlias,  // alias `node` is done with
    };
    Op op;
    Record record;
    size_t node;
    size_t next;
  };

  bool step();
  bool decodeRecord(size_t index, Record record);
  bool nextPair();
  bool merge(size_t index, Record record);
  bool nextMergeItem();
  bool decodeText(size_t index, std::string* out, bool* stored);
  bool resolve(const YamlNode& node, ScalarUse* use);
  bool enterAlias(size_t index);
  void leaveAlias(size_t index);
  void mismatch(const YamlNode& node, std::string_view target);
  void clear(Record record);
  bool isMerge(const YamlNode& key) const;
  bool fail(std::string text);

  const YamlDocument& doc_;
  API* api_;
  std::vector<Frame> stack_;
  // Alias nodes being expanded right now: meeting one again is a cycle.
  std::vector<bool> expanding_;
  std::string mismatches_;
  std::string fatal_;
  size_t steps_ = 0;
  size_t aliasSteps_ = 0;
  size_t aliasDepth_ = 0;
};

bool ReplyDecoder::fail(std::string text) {
  fatal_ = std::move(text);
  return false;
}

// Counts one unit of decoding work, and refuses to go on once too much of it
// comes through aliases.
bool ReplyDecoder::step() {
  ++steps_;
  if (aliasDepth_ > 0) ++aliasSteps_;
  if (aliasSteps_ > 100 && steps_ > 1000 &&
      static_cast<double>(aliasSteps_) / static_cast<double>(steps_) > allowedAliasRatio(steps_))
    return fail("document contains excessive aliasing");
  return true;
}

bool ReplyDecoder::enterAlias(size_t index) {
  if (expanding_[index]) {
    const YamlNode& alias = doc_.node(index);
    return fail("anchor '" + std::string(alias.textView()) + "' value contains itself");
  }
  expanding_[index] = true;
  ++aliasDepth_;
  return true;
}

void ReplyDecoder::leaveAlias(size_t index) {
  expanding_[index] = false;
  --aliasDepth_;
}

bool ReplyDecoder::resolve(const YamlNode& node, ScalarUse* use) {
  std::string error;
  if (!resolveScalar(node.tagView(), node.implicit, node.textView(), use, &error))
    return fail(std::move(error));
  return true;
}

void ReplyDecoder::mismatch(const YamlNode& node, std::string_view target) {
  mismatches_ += "\n  line ";
  mismatches_ += std::to_string(node.line);
  mismatches_ += ": cannot unmarshal ";
  if (node.kind == YamlNode::kMapping) {
    mismatches_ += "!!map";
  } else if (node.kind == YamlNode::kSequence) {
    mismatches_ += "!!seq";
  } else {
    std::string_view text = node.textView();
    mismatches_ += scalarKindName(node.tagView(), node.implicit, text);
    mismatches_ += " `";
    // Long texts are cut by bytes, even inside a character.
    if (text.size() <= 10) {
      mismatches_ += text;
    } else {
      mismatches_ += text.substr(0, 7);
      mismatches_ += "...";
    }
    mismatches_ += "`";
  }
  mismatches_ += " into ";
  mismatches_ += target;
}

void ReplyDecoder::clear(Record record) {
  switch (record) {
    case Record::kApi:
      *api_ = API();
      break;
    case Record::kResult:
      api_->Result = API::ResultRecord();
      break;
    case Record::kData:
      api_->Result.Data = API::ResultRecord::DataRecord();
      break;
  }
}

bool ReplyDecoder::isMerge(const YamlNode& key) const {
  return key.kind == YamlNode::kScalar && key.textView() == "<<" &&
         (key.implicit || key.tagView() == kMergeTag);
}

// A text field, or a key being read for matching. *stored tells whether the
// value had the right shape; a value of the wrong shape is noted and leaves
// *out as it was.
bool ReplyDecoder::decodeText(size_t index, std::string* out, bool* stored) {
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  *stored = false;
  switch (node.kind) {
    case YamlNode::kAlias: {
      // An alias names a scalar or a collection, never another alias, so
      // this goes one level deep at most.
      if (!enterAlias(index)) return false;
      bool ok = decodeText(node.first, out, stored);
      leaveAlias(index);
      return ok;
    }
    case YamlNode::kMapping:
    case YamlNode::kSequence:
      mismatch(node, "string");
      return true;
    case YamlNode::kScalar:
      break;
  }
  ScalarUse use;
  if (!resolve(node, &use)) return false;
  switch (use) {
    case ScalarUse::kNull:
      out->clear();
      break;
    case ScalarUse::kBinary:
      if (!decodeBase64(node.textView(), out))
        return fail("!!binary value contains invalid base64 data");
      break;
    case ScalarUse::kText:
      out->assign(node.text, node.length);
      break;
  }
  *stored = true;
  return true;
}

bool ReplyDecoder::decodeRecord(size_t index, Record record) {
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  switch (node.kind) {
    case YamlNode::kAlias:
      if (!enterAlias(index)) return false;
      stack_.push_back({Frame::kLeaveAlias, record, index, 0});
      stack_.push_back({Frame::kDecode, record, node.first, 0});
      return true;
    case YamlNode::kMapping:
      stack_.push_back({Frame::kPairs, record, index, 0});
      return true;
    case YamlNode::kSequence:
      mismatch(node, recordName(record));
      return true;
    case YamlNode::kScalar:
      break;
  }
  ScalarUse use;
  if (!resolve(node, &use)) return false;
  if (use == ScalarUse::kNull) {
    clear(record);
    return true;
  }
  // Bad base64 is an error of its own even where no text was wanted.
  std::string bytes;
  if (use == ScalarUse::kBinary && !decodeBase64(node.textView(), &bytes))
    return fail("!!binary value contains invalid base64 data");
  mismatch(node, recordName(record));
  return true;
}

bool ReplyDecoder::nextPair() {
  Frame& frame = stack_.back();
  std::span<const size_t> pairs = doc_.children(doc_.node(frame.node));
  if (frame.next >= pairs.size()) {
    stack_.pop_back();
    return true;
  }
  size_t key = pairs[frame.next];
  size_t value = pairs[frame.next + 1];
  frame.next += 2;
  Record record = frame.record;
  // `frame` is not to be touched from here on: pushing may move the stack.

  if (isMerge(doc_.node(key))) return merge(value, record);

  std::string name;
  bool stored;
  if (!decodeText(key, &name, &stored)) return false;
  if (!stored) return true;

  std::string* field = nullptr;
  switch (record) {
    case Record::kApi:
      if (name == "apiversion") field = &api_->ApiVersion;
      else if (name == "func") field = &api_->Func;
      else if (name == "module") field = &api_->Module;
      else if (name == "result") stack_.push_back({Frame::kDecode, Record::kResult, value, 0});
      break;
    case Record::kResult:
      if (name == "data") stack_.push_back({Frame::kDecode, Record::kData, value, 0});
      break;
    case Record::kData: {
      API::ResultRecord::DataRecord& data = api_->Result.Data;
      if (name == "cab") field = &data.Cab;
      else if (name == "crt") field = &data.Crt;
      else if (name == "crt_origin") field = &data.CrtOrigin;
      else if (name == "domain") field = &data.Domain;
      else if (name == "ip") field = &data.Ip;
      else if (name == "key") field = &data.Key;
      break;
    }
  }
  if (field == nullptr) return true;
  return decodeText(value, field, &stored);
}

bool ReplyDecoder::merge(size_t index, Record record) {
  // A merge key is work like any other key: without counting it, a mapping
  // of many empty merges, aliased over and over, would go unnoticed.
  if (!step()) return false;
  const YamlNode& node = doc_.node(index);
  bool mapping = node.kind == YamlNode::kMapping ||
                 (node.kind == YamlNode::kAlias && doc_.node(node.first).kind == YamlNode::kMapping);
  if (mapping) {
    stack_.push_back({Frame::kDecode, record, index, 0});
    return true;
  }
  if (node.kind == YamlNode::kSequence) {
    // Last to first, so that an earlier map wins by being applied last.
    stack_.push_back({Frame::kMergeItems, record, index, node.count});
    return true;
  }
  return fail("map merge requires map or sequence of maps as the value");
}

bool ReplyDecoder::nextMergeItem() {
  Frame& frame = stack_.back();
  if (frame.next == 0) {
    stack_.pop_back();
    return true;
  }
  size_t index = doc_.children(doc_.node(frame.node))[--frame.next];
  Record record = frame.record;
  const YamlNode& node = doc_.node(index);
  const YamlNode& target = node.kind == YamlNode::kAlias ? doc_.node(node.first) : node;
  if (target.kind != YamlNode::kMapping)
    return fail("map merge requires map or sequence of maps as the value");
  stack_.push_back({Frame::kDecode, record, index, 0});
  return true;
}

bool ReplyDecoder::run(std::string* error) {
  if (doc_.root() != YamlDocument::kNoRoot)
    stack_.push_back({Frame::kDecode, Record::kApi, doc_.root(), 0});
  while (!stack_.empty()) {
    Frame frame = stack_.back();
    bool ok = true;
    switch (frame.op) {
      case Frame::kDecode:
        stack_.pop_back();
        ok = decodeRecord(frame.node, frame.record);
        break;
      case Frame::kPairs:
        ok = nextPair();
        break;
      case Frame::kMergeItems:
        ok = nextMergeItem();
        break;
      case Frame::kLeaveAlias:
        stack_.pop_back();
        leaveAlias(frame.node);
        break;
    }
    if (!ok) {
      *error = "yaml: " + fatal_;
      return false;
    }
  }
  if (!mismatches_.empty()) {
    *error = "yaml: unmarshal errors:" + mismatches_;
    return false;
  }
  return true;
}

}  // namespace

bool decodeReply(std::string reply, API* record, std::string* error) {
  YamlDocument doc;
  if (!composeFirstDocument(std::move(reply), &doc, error)) return false;
  ReplyDecoder decoder(doc, record);
  return decoder.run(error);
}
