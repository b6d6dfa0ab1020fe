#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/time.h"

namespace marrowgate::api {

// Compact JSON text built in order; separators are placed automatically.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t n);
  void Null();
  void TimeValue(const Time& t);

  std::string& out() { return out_; }

 private:
  void Separate();

  std::string out_;
  bool need_comma_ = false;
};

// Answers with `status` and the JSON that `encode` writes, plus a newline.
template <typename Encode>
void WriteJSON(Response& w, int status, Encode&& encode) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  JsonWriter json;
  encode(json);
  json.out().push_back('\n');
  w.Write(json.out());
}

}  // namespace marrowgate::api
