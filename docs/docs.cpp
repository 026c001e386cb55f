/*
 * Turns the compiled-in template bytes into the finished API document. ReadDoc passes a view of
 * those bytes and a copy of the shared swaggerInfo to RenderDoc, which escapes the description,
 * then parses and executes the template. Init registers an object whose ReadDoc renders anew on
 * each call, so a later change to swaggerInfo shows in the next read.
 */
#include "docs/docs.h"

#include <mutex>

#include "docs/marshal.h"
#include "docs/registry.h"
#include "docs/text_template.h"

namespace docs {

// Defined in the source generated from swagger.tmpl.json.
extern const unsigned char kSwaggerTemplate[];
extern const std::size_t kSwaggerTemplateSize;

SwaggerInfo swaggerInfo = {
    .Version = "0.1",
    .Host = "",
    .BasePath = "/v1",
    .Schemes = {},
    .Title = "亲友圈 API",
    .Description = "亲友圈服务Api.</br> 接口规范: </br> 1.接口中金额单位为分",
};

namespace {

class SwaggerDoc final : public ApiDoc {
 public:
  std::string ReadDoc() const override { return docs::ReadDoc(); }
};

void ReplaceLineFeeds(std::string& s) {
  size_t at = 0;
  while ((at = s.find('\n', at)) != std::string::npos) {
    s.replace(at, 1, "\\n");
    // Steps over the two characters just written: in "a\nb" the line feed is at 1 and the search
    // goes on at 3.
    at += 2;
  }
}

}  // namespace

std::string_view DocTemplate() {
  return std::string_view(reinterpret_cast<const char*>(kSwaggerTemplate), kSwaggerTemplateSize);
}

std::string RenderDoc(std::string_view tmpl, SwaggerInfo info) {
  // The description lands inside a JSON string as it stands; a raw line feed
  // would make the document invalid.
  ReplaceLineFeeds(info.Description);

  TextTemplate t("swagger_info");
  t.AddFunc("marshal", [](const base::TypeDesc* type, const void* value) {
    base::Result<std::string> json = MarshalJSON(type, value);
    return json.ok() ? std::move(json.value) : std::string();
  });
  if (t.Parse(tmpl)) return std::string(tmpl);
  std::string out;
  if (t.Execute(out, info)) return std::string(tmpl);
  return out;
}

std::string ReadDoc() { return RenderDoc(DocTemplate(), swaggerInfo); }

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, because the registry is given only the address.
    static const SwaggerDoc doc;
    RegisterDoc("swagger", &doc);
  });
}

}  // namespace docs
