// A label that shows a path (or a line holding one) in the room its window has: whole when it
// fits, else cut in the middle ("/home/u/…/file.txt"), so the start and the name stay readable and
// a long path never makes its window wider than the screen. text() keeps the whole text.
#pragma once

#include <QLabel>

namespace ui {

class PathLabel : public QLabel {
 public:
  explicit PathLabel(const QString& text = QString(), QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace ui
