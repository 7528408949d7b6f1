#pragma once
// The JSON object of one app in every answer that lists apps: built by the
// database from a row of `zem_app` aliased `a`, inserted after "SELECT ".
// `appName` repeats `name`; NULL documents read as empty arrays. The owner,
// category ids, process, audit columns and the deleted flag stay out.

#include <string_view>

namespace tarnwick::catalogue {

inline constexpr std::string_view app_object_sql =
    "jsonb_build_object('id',a.id,'name',a.name,'appName',a.name,'description',a.description,'status',a.status,"
    "'externalAppId',a.external_app_id,'appCategory',a.app_category,'appLogoUrl',a.app_logo_url,"
    "'appTagline',a.app_tagline,'appCategoryId',a.app_category_id,'companyHqRegion',a.company_hq_region,"
    "'companyStage',a.company_stage,'platform',a.platform,"
    "'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),"
    "'allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,"
    "'createTime',a.create_time)";

}  // namespace tarnwick::catalogue
