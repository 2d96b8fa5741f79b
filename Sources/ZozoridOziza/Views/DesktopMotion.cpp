/*
 * Asks two desktops' own settings stores whether animation is switched off and folds the answers
 * into one yes or no. Each reader gives no value when its setting is absent, so
 * desktopReducesMotion can tell "not set" from "off", and stops motion only on an explicit off.
 */
#include "ZozoridOziza/Views/DesktopMotion.hpp"

// GLib's headers name a struct member `signals`, which Qt defines as a keyword.
#undef signals
#include <gio/gio.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstdlib>

namespace ZozoridOziza::Views {

std::optional<bool> SystemDesktopMotionSettings::gnomeAnimationsEnabled() const {
  // g_settings_new aborts on a schema that is not installed, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // TRUE also searches the parent sources. The schema returned is a reference owned here, hence
  // the unref on the way out.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<bool> enabled;
  // Reading a key the schema lacks aborts too, so it is checked first.
  if (g_settings_schema_has_key(schema, "enable-animations")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    enabled = g_settings_get_boolean(settings, "enable-animations") != FALSE;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return enabled;
}

std::optional<double> SystemDesktopMotionSettings::kdeAnimationDurationFactor() const {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  // A relative path counts as unset and falls back to ~/.config.
  QString root = configHome != nullptr && configHome[0] == '/' ? QString::fromLocal8Bit(configHome) : QString();
  if (root.isEmpty()) root = QDir::homePath() + QStringLiteral("/.config");
  const QString path = root + QStringLiteral("/kdeglobals");
  if (!QFileInfo(path).isFile()) return std::nullopt;
  const QSettings kdeglobals(path, QSettings::IniFormat);
  const QVariant value = kdeglobals.value(QStringLiteral("KDE/AnimationDurationFactor"));
  if (!value.isValid()) return std::nullopt;
  bool ok = false;
  const double factor = value.toString().toDouble(&ok);
  if (!ok || factor < 0) return std::nullopt;
  return factor;
}

bool desktopReducesMotion(const DesktopMotionSettings& settings) {
  if (const auto enabled = settings.gnomeAnimationsEnabled(); enabled && !*enabled) return true;
  // Only exactly 0 reduces motion: a factor of 0.5 still animates.
  if (const auto factor = settings.kdeAnimationDurationFactor(); factor && *factor == 0) return true;
  return false;
}

}  // namespace ZozoridOziza::Views
