#include "CatEngineMgr.h"

#include <json/value.h>

#include "StyledJson.h"

CatEngineMgr::CatEngineMgr(const std::string& databaseDirectory) : m_databaseDirectory(databaseDirectory) {}

void CatEngineMgr::GetStatus(std::string& status) { status = kstr::json::StyledText(Json::Value(Json::objectValue)); }
