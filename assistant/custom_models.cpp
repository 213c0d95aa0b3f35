#include "assistant/custom_models.h"

#include "assistant/app.h"

namespace zandrel_custom_models {

void _download_custom_models(zandrel_app::App&, const std::filesystem::path&) {}

}  // namespace zandrel_custom_models
