// The record of the panel's reply to the certificate query.
#ifndef SSLPULL_PANEL_REPLY_H_
#define SSLPULL_PANEL_REPLY_H_

#include <string>

// Every leaf is a byte string, empty unless the reply set it. The reply keys
// are given beside each field; the decoder reads them from its tables of
// fields (reply_decoder.cc) and matches them byte for byte.
struct PanelReply {
  std::string api_version;  // apiversion
  std::string func;         // func
  std::string module;       // module
  struct ResultRecord {
    struct DataRecord {
      std::string chain;       // cab: the CA chain
      std::string crt;         // crt: contents of the .crt file
      std::string crt_origin;  // crt_origin
      std::string domain;      // domain
      std::string ip;          // ip
      std::string key;         // key: contents of the .key file; must not be empty
    } data;                    // data
  } result;                    // result
};

#endif  // SSLPULL_PANEL_REPLY_H_
