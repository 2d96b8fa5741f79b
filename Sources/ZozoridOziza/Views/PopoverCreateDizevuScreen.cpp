/*
 * Lays out a form for naming a new dizevu, as a snapshot of the flow taken when it is built.
 * Typing goes back into the flow as a draft, while the button and the Return key both end in the
 * same submit action, which is passed no text.
 */
#include <QFontMetrics>
#include <QLineEdit>
#include <algorithm>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;

}  // namespace

QWidget* buildCreateDizevuScreen(const PopoverScreenBuild& build) {
  const double scale = build.scale;
  const CreateDizevuScreen shown = createDizevuScreen(build.flow);
  auto [widget, layout] = makeColumn();
  addOpeningBackToHome(layout, build, shown.backTitle, shown.title);
  layout->addWidget(makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour(), true));
  addGap(layout, 24);
  layout->addWidget(makeWrappingText(shown.fieldLabel, popoverFont(13, scale, true), popoverTextColour()));
  addGap(layout, 7);
  auto* field = new QLineEdit(qs(shown.draft));
  field->setObjectName("create-dizevu-name");
  field->setPlaceholderText(qs(shown.placeholder));
  field->setFont(popoverFont(16, scale));
  // Measured after the font is set, since the height follows it: letters 20 high keep the minimum
  // of 42, letters 40 high give 52.
  field->setFixedHeight(std::max(42, QFontMetrics(field->font()).height() + 12));
  field->setStyleSheet(textFieldStyleSheet());
  // textEdited fires for the person's typing but not for setText, so filling the field from code
  // would leave the draft behind.
  QObject::connect(field, &QLineEdit::textEdited, build.owner,
                   [&flow = build.flow](const QString& text) { flow.setDizevuDraft(text.toStdString()); });
  layout->addWidget(field);
  if (shown.errorLine) {
    addGap(layout, 12);
    layout->addWidget(build.mustReadErrorLine(*shown.errorLine, 13));
  }
  addGap(layout, 20);
  auto* submit = new DizevuButton(DizevuButtonStyle::primary, shown.submitTitle, scale, {}, true);
  submit->setObjectName("create-dizevu-submit");
  submit->setEnabled(shown.submitEnabled);
  QObject::connect(submit, &QPushButton::clicked, build.owner,
                   [&actions = build.actions] { actions.submitCreateDizevu(); });
  layout->addWidget(submit);
  // Return in the name field presses the button, as in any form; while the button is disabled it
  // does nothing.
  QObject::connect(field, &QLineEdit::returnPressed, submit, [submit] {
    // The button is also the connection's context, so the captured pointer is not used once it is
    // deleted.
    if (submit->isEnabled()) submit->click();
  });
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
