#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "registry/types.h"

namespace marrowgate::api {

// The compact JSON writer of the state file, plus the records the answers
// share with it. A value that cannot be written (a time outside years
// 0..9999) spoils the whole body, which WriteJSON then leaves empty.
class JsonBody {
 public:
  JsonBody() : w_(JsonWriter::Layout::kCompact) {}

  void BeginObject() { w_.BeginObject(); }
  void EndObject() { w_.EndObject(); }
  void BeginArray() { w_.BeginArray(); }
  void EndArray() { w_.EndArray(); }
  // Member names are constants of this code: written as they are.
  void Key(std::string_view key) { w_.RawKey(key); }
  void String(std::string_view s) { w_.String(s); }
  void Int(int64_t n) { w_.Int(n); }
  void Null() { w_.Null(); }
  void TimeValue(const Time& t);
  void Route(const registry::Route& r);
  void Neighbor(const registry::Neighbor& n);

  bool ok() const { return ok_; }
  std::string Take() { return w_.Take(); }

 private:
  JsonWriter w_;
  bool ok_ = true;
};

// Answers with `status`: Content-Type application/json and the JSON that
// `encode` writes, followed by a newline.
template <typename Encode>
void WriteJSON(Response& w, int status, Encode&& encode) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  JsonBody json;
  encode(json);
  if (!json.ok()) return;
  std::string body = json.Take();
  body.push_back('\n');
  w.Write(body);
}

}  // namespace marrowgate::api
