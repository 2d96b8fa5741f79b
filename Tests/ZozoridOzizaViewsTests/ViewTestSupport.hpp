#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

// Small helpers the view tests share.
namespace ViewTesting {

// The colour a design token writes as "#RRGGBB".
inline QColor hex(const char* text) { return QColor(QString::fromLatin1(text)); }

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace ViewTesting
