// Decoding the panel's YAML reply into the reply record.
#ifndef SSLPULL_REPLY_DECODER_H_
#define SSLPULL_REPLY_DECODER_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "panel_reply.h"

// Decodes the panel's reply into *record, which must be a fresh, empty PanelReply.
// Returns nothing on success (a reply holding no document, or an empty/null
// first document, is a success that leaves the record empty). On failure
// returns the error (errnum 0), whose text begins with "yaml: ".
// The reply is taken by value so that the caller can move it in and the decoder
// can release it as soon as parsing no longer needs it.
//
// Only the first document is read. Its top-level mapping fills the record,
// `result` fills PanelReply::ResultRecord and `data` inside it ResultRecord::DataRecord; keys
// match field keys byte for byte, anything else is skipped unexamined, and a
// field receives its scalar's text exactly as libyaml delivers it.
//
// Values of the wrong shape do not stop the decoding: each is noted, its
// field keeps its value, the record is still filled, and the failure
// afterwards lists them, the first 20 one a line and the rest counted:
//   "yaml: unmarshal errors:\n  line N: cannot unmarshal KIND[ `TEXT`] into T"
//   ...["\n  and N more"]
// where T is "string" for a text field and "API", "API.Result" or
// "API.Result.Data" for the record and its nested records. Every other
// failure stops at once: syntax, encoding, nesting and anchor errors (see
// composeFirstDocument), "cannot decode KIND `TEXT` as a TAG", "!!binary value
// contains invalid base64 data", "anchor 'NAME' value contains itself", "map
// merge requires map or sequence of maps as the value" and "document contains
// excessive aliasing", each after "yaml: ", and leaves the record untouched.
// The reply's own texts in these lines (TEXT, a KIND that is a tag, NAME) come
// as escapeControls shows them: their controls written out, each cut to
// kShownTextBound bytes.
//
// Cost, for any reply: time in proportion to its size (collections nest at
// most kMaxYamlDepth deep, and aliases may add only a bounded share of the
// work). Memory: the reply is released as libyaml reads it, keys the record
// does not read are left out of the tree with their values (see
// composeFirstDocument), so that the peak is within 3 times the reply's size
// for a reply whose bulk is in one field, read or skipped (a field libyaml
// builds by doubling), and barely above the reply's size for one of millions
// of skipped keys. What stays dear is a reply made of nothing but small
// values the record reads, each kept in the tree until the last wins: a
// node is 48 bytes and a text of up to 8 bytes is held in it, so that a
// kept pair costs about 120 bytes. A field repeated line by line ("ip: v",
// 10 bytes) peaks at about 13 times the reply's size; the densest shape,
// a flow mapping of such keys without values ("{ip,ip,...}", 3 bytes a
// pair), at about 45 times, the bound for any reply. bench/run_bench.sh
// measures each of these (a whole run: 12.9 and 42 times on 5 MB).
std::optional<Error> decodeReply(std::string reply, PanelReply* record);

// The first entry of the reply's result.errors, where the panel says in its
// own words why it refused ("The domain is not yours."): the text of the
// first item of that sequence, as libyaml delivers it, when the first
// document's top-level mapping holds result, a mapping holding errors, a
// sequence whose first item is a scalar. Empty otherwise, a reply that does
// not parse included. Allocates no more than the text returned and libyaml's
// buffers: the reply is not composed.
std::string firstResultError(std::string_view reply);

#endif  // SSLPULL_REPLY_DECODER_H_
