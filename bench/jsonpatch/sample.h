// The sample the JSON patch benchmarks share: a configuration file of about 10 MB as this
// program writes them (four blanks of indent, sorted members), and a patch of 20 operations
// that address list elements by key expressions spread over the whole file.
#pragma once

#include <string>

namespace kestrane::bench {

inline std::string PluginName(int i) { return "plugin-" + std::to_string(i); }

// About 10 MB: 11,000 plug-ins with nested settings and numbers in several spellings.
inline std::string ConfigText(int plugins = 11000) {
  std::string out = "{\n    \"plugins\": [\n";
  for (int i = 0; i < plugins; ++i) {
    if (i > 0) out += ",\n";
    const std::string n = std::to_string(i);
    out += "        {\n"
           "            \"interval\": 1.50,\n"
           "            \"limits\": [\n                1e2,\n                12345678901234567890,\n"
           "                -0.0,\n                3\n            ],\n"
           "            \"name\": \"" + PluginName(i) + "\",\n"
           "            \"on\": true,\n"
           "            \"path\": \"/opt/agent/plugins/" + n + "/bin\\/run \\u003cx\\u003e \\u0026 y\",\n"
           "            \"settings\": {\n"
           "                \"endpoints\": [\n                    \"https://a.example.test/" + n + "\",\n"
           "                    \"https://b.example.test/" + n + "\"\n                ],\n"
           "                \"retry\": {\n                    \"count\": 3,\n                    \"delay\": 2.5,\n"
           "                    \"timestampUTC\": \"2026-12-14T00:00:00Z\"\n                },\n"
           "                \"tags\": [\n                    \"alpha\",\n                    \"beta\",\n"
           "                    \"gamma\",\n                    \"delta\"\n                ]\n"
           "            }\n"
           "        }";
  }
  out += "\n    ],\n    \"servers\": [\n        {\n            \"host\": \"s1\"\n        },\n"
         "        {\n            \"host\": \"s2\"\n        }\n    ],\n    \"version\": 7\n}";
  return out;
}

// 20 operations: replaces, adds, removes, a test, a copy and a move, by key expressions at the
// start, the middle and the end of the plug-in list.
inline std::string PatchText(int plugins = 11000) {
  std::string ops;
  const auto op = [&](const std::string& text) { ops += (ops.empty() ? "" : ",\n") + text; };
  for (int k = 0; k < 8; ++k) {
    const std::string name = PluginName((plugins - 1) * k / 7);
    op(R"({"op": "replace", "path": "/plugins/{'name':')" + name + R"('}/on", "value": false})");
  }
  for (int k = 0; k < 4; ++k) {
    const std::string name = PluginName(plugins / 3 + k);
    op(R"({"op": "add", "path": "/plugins/{'name':')" + name + R"('}/settings/tags/-", "value": "eta"})");
  }
  op(R"({"op": "add", "path": "/plugins/-", "value": {"name": "plugin-new", "on": true}})");
  op(R"({"op": "add", "path": "/plugins/-", "value": {"name": "plugin-new", "on": true}})");  // already there
  op(R"({"op": "remove", "path": "/plugins/{'name':')" + PluginName(plugins / 2) + R"('}"})");
  op(R"({"op": "remove", "path": "/plugins/{'name':'plugin-gone'}"})");
  op(R"({"op": "test", "path": "/plugins/{'name':')" + PluginName(plugins - 1) + R"('}/interval", "value": 1.50})");
  op(R"({"op": "copy", "from": "/servers/0", "path": "/servers/-"})");
  op(R"({"op": "move", "from": "/plugins/{'name':'plugin-1'}/path", "path": "/plugins/{'name':'plugin-1'}/binary"})");
  op(R"({"op": "replace", "path": "/version", "value": 8})");
  return "[\n" + ops + "\n]";
}

// One operation on a top-level scalar: everything else stays raw.
inline std::string OneMemberPatchText() { return R"([{"op": "replace", "path": "/version", "value": 8}])"; }

}  // namespace kestrane::bench
