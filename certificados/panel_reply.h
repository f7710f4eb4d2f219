// The record of the panel's reply to the certificate query.
#ifndef SSLPULL_PANEL_REPLY_H_
#define SSLPULL_PANEL_REPLY_H_

#include <string>

// Every leaf is a byte string, empty unless the reply set it. The reply keys
// are given beside each field; the decoder reads them from its tables of
// fields (reply_decoder.cc) and matches them byte for byte.
struct PanelReply {
  std::string ApiVersion;  // apiversion
  std::string Func;        // func
  std::string Module;      // module
  struct ResultRecord {
    struct DataRecord {
      std::string Cab;        // cab
      std::string Crt;        // crt: contents of the .crt file
      std::string CrtOrigin;  // crt_origin
      std::string Domain;     // domain
      std::string Ip;         // ip
      std::string Key;        // key: contents of the .key file; must not be empty
    } Data;                   // data
  } Result;                   // result
};

#endif  // SSLPULL_PANEL_REPLY_H_
