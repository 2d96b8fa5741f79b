#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "TestSupport/OffscreenApplication.hpp"

namespace RadedazAvu {
namespace {

class QtMemberRemovalConfirmationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  // Answers the box once it is up by pressing the button with that title; records what it showed.
  bool answer(const QString& button) {
    QTimer::singleShot(0, [this, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      shownText = box->text();
      shownInformative = box->informativeText();
      shownIcon = box->icon();
      for (auto* candidate : box->buttons()) {
        titles.push_back(candidate->text());
        if (candidate->text() == button) candidate->click();
      }
    });
    return QtMemberRemovalConfirmation().confirm(
        {"¿Eliminar a Codex del dizevu?", "Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt.",
         "Eliminar IA", "Cancelar"});
  }

  QString shownText;
  QString shownInformative;
  QMessageBox::Icon shownIcon = QMessageBox::NoIcon;
  QStringList titles;
};

TEST_F(QtMemberRemovalConfirmationTest, OnlyTheFirstButtonConfirms) {
  EXPECT_TRUE(answer("Eliminar IA"));
  EXPECT_EQ(shownText, QString::fromUtf8("¿Eliminar a Codex del dizevu?"));
  EXPECT_EQ(shownInformative,
            QString::fromUtf8("Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt."));
  EXPECT_EQ(shownIcon, QMessageBox::Warning);
  EXPECT_TRUE(titles.contains("Eliminar IA"));
  EXPECT_TRUE(titles.contains("Cancelar"));
  EXPECT_FALSE(answer("Cancelar"));
}

}  // namespace
}  // namespace RadedazAvu
