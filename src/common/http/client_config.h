// Settings of an outbound HTTP client: time-outs, connection pool, proxy and certificate check.
// The program configuration embeds one under "Download"; JSON keys are the field names.
#pragma once

#include <cstdint>
#include <string>

#include "common/fields/fields.h"

namespace kestrane::http {

// An explicit proxy. An empty IP means no explicit proxy.
struct ProxySetting {
  std::string IP;
  std::int64_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;  // scheme of the proxy address, such as "http"
};

constexpr auto FieldTable(const ProxySetting*) {
  using records::Field;
  return records::Table("ProxySetting", Field{"IP", "IP", &ProxySetting::IP},
                        Field{"Port", "Port", &ProxySetting::Port},
                        Field{"UserName", "UserName", &ProxySetting::UserName},
                        Field{"Password", "Password", &ProxySetting::Password},
                        Field{"Protocol", "Protocol", &ProxySetting::Protocol});
}

// Client settings; the defaults are those of file downloads.
struct ClientConfig {
  std::int64_t MaxIdleConns = 20;
  std::int64_t MaxIdleConnsPerHost = 20;
  std::int64_t IdleConnTimeoutMinute = 3;
  std::int64_t TimeoutMinute = 15;
  std::int64_t DialTimeoutSecond = 30;
  std::int64_t DialKeepAliveSecond = 30;
  std::int64_t TLSHandshakeTimeoutSecond = 30;
  std::int64_t ExpectContinueTimeoutSecond = 1;
  bool UseIEProxy = false;  // take the proxy from the environment instead of ProxySetting
  http::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = true;
};

constexpr auto FieldTable(const ClientConfig*) {
  using records::Field;
  return records::Table(
      "ClientConfig", Field{"MaxIdleConns", "MaxIdleConns", &ClientConfig::MaxIdleConns},
      Field{"MaxIdleConnsPerHost", "MaxIdleConnsPerHost", &ClientConfig::MaxIdleConnsPerHost},
      Field{"IdleConnTimeoutMinute", "IdleConnTimeoutMinute", &ClientConfig::IdleConnTimeoutMinute},
      Field{"TimeoutMinute", "TimeoutMinute", &ClientConfig::TimeoutMinute},
      Field{"DialTimeoutSecond", "DialTimeoutSecond", &ClientConfig::DialTimeoutSecond},
      Field{"DialKeepAliveSecond", "DialKeepAliveSecond", &ClientConfig::DialKeepAliveSecond},
      Field{"TLSHandshakeTimeoutSecond", "TLSHandshakeTimeoutSecond",
            &ClientConfig::TLSHandshakeTimeoutSecond},
      Field{"ExpectContinueTimeoutSecond", "ExpectContinueTimeoutSecond",
            &ClientConfig::ExpectContinueTimeoutSecond},
      Field{"UseIEProxy", "UseIEProxy", &ClientConfig::UseIEProxy},
      Field{"ProxySetting", "ProxySetting", &ClientConfig::ProxySetting},
      Field{"ValidateSSLCertificate", "ValidateSSLCertificate", &ClientConfig::ValidateSSLCertificate});
}

}  // namespace kestrane::http
