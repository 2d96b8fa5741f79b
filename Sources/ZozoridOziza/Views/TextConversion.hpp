#pragma once

#include <QString>
#include <string>

namespace ZozoridOziza::Views {

// The models' UTF-8 text as Qt's string.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace ZozoridOziza::Views
