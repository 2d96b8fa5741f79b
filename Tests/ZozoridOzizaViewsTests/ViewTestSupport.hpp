#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAccessible>
#include <QColor>
#include <QObject>
#include <QString>

#include "ZozoridOziza/RavededSetupModel.hpp"

// Small helpers the view tests share.
namespace ViewTesting {

// The colour a design token writes as "#RRGGBB".
inline QColor hex(const char* text) { return QColor(QString::fromLatin1(text)); }

// The contrast ratio of two opaque colours, as the web's accessibility guidelines measure it
// (1 for the same colour, 21 for black on white).
inline double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A set-up coordinator that is always offline: it keeps the e-mails it was asked to enrol and
// refuses every attempt, so a test sees only what the form shows.
class OfflineSetupCoordinator : public ZozoridOziza::RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string&, const std::string& email, const std::string&, const std::string&,
                      const std::string&, ZozoridOziza::PasswordEnrolmentMode) override {
    emails.push_back(email);
    throw std::runtime_error("offline");
  }
  ZozoridOziza::ActiveRuntimeHandle completePasswordEnrolment() override { return nullptr; }
  ZozoridOziza::ActiveRuntimeHandle restoreAuthority(const std::string&, const std::string&) override {
    return nullptr;
  }
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
  std::vector<std::string> emails;
};

// The relay refuses to create the account: it exists already (409).
class ExistingAccountCoordinator : public OfflineSetupCoordinator {
 public:
  void beginEnrolment(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, ZozoridOziza::PasswordEnrolmentMode) override {
    CorvaneRaveded::APIErrorEnvelope envelope;
    envelope.code = CorvaneRaveded::APIErrorEnvelope::Code::conflict;
    throw ZozoridOziza::AccountAlreadyRegistered(CorvaneRaveded::RavededError::api(409, envelope));
  }
};

// Every element below `node` that assistive tools reach, depth first, in the order they walk them.
inline void collectAccessibleElements(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& elements) {
  for (int i = 0; i < node->childCount(); ++i) {
    QAccessibleInterface* child = node->child(i);
    if (child == nullptr) continue;
    elements.push_back(child);
    collectAccessibleElements(child, elements);
  }
}

inline std::vector<QAccessibleInterface*> accessibleElements(QObject* object) {
  std::vector<QAccessibleInterface*> elements;
  if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(object)) collectAccessibleElements(root, elements);
  return elements;
}

}  // namespace ViewTesting
