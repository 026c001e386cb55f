// The Swagger 2.0 description of the club HTTP API. The document is a text
// template compiled into the program (swagger.tmpl.json); `ReadDoc` fills
// it with the header values of `swaggerInfo`. `Init` registers the document
// under "swagger" with the API-document registry (docs/registry.h); the main
// program calls it once before it prints its banner. Nothing in the worker
// reads the document: it is carried for documentation readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/record.h"

namespace docs {

// The header values the template is filled with.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};
BASE_RECORD(SwaggerInfo, BASE_FIELD(Version, ""), BASE_FIELD(Host, ""), BASE_FIELD(BasePath, ""),
            BASE_FIELD(Schemes, ""), BASE_FIELD(Title, ""), BASE_FIELD(Description, ""))

// The package's header values, initialised to version "0.1", no host, base
// path "/v1", an empty scheme list and the club API's title and description.
// Not guarded: change it only before readers of the document start.
extern SwaggerInfo swaggerInfo;

// The unfilled document template, as compiled into the program.
std::string_view DocTemplate();

// Fills `tmpl` with `info`: line feeds in the description become the two
// characters backslash and n, the other fields are used as they stand, and
// the template's "marshal" function writes a value as JSON. When the template
// fails to parse or to execute, the unfilled `tmpl` is returned.
std::string RenderDoc(std::string_view tmpl, SwaggerInfo info);

// The finished document: the compiled template filled with a copy of
// `swaggerInfo`.
std::string ReadDoc();

// Registers the document under "swagger". Safe to call more than once and
// from several threads: only the first call registers.
void Init();

}  // namespace docs
