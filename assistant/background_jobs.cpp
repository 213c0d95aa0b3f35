#include "assistant/background_jobs.h"

#include "assistant/app.h"

namespace zandrel_jobs {

BackgroundJobs::BackgroundJobs(zandrel_app::App& app) : app_(app) {}
BackgroundJobs::~BackgroundJobs() = default;

void BackgroundJobs::maybe_run_scheduled_backup() {}
void BackgroundJobs::_run_update_check(bool) {}
void BackgroundJobs::_schedule_update_check(std::optional<long long>) {}
void BackgroundJobs::_on_update_result(const Json&) {}
void BackgroundJobs::_portal_theme_sync_tick() {}
void BackgroundJobs::_refresh_backup_status() {}

}  // namespace zandrel_jobs
