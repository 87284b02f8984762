// CWTLTreeListView: a tree with columns. The model is flat, one row per shown node, so rows
// come and go as nodes expand and collapse; a delegate draws the tree lines, boxes and icons.
#include "windows.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

namespace calvoro {

namespace {
// Column 0 of each model row stores its node's address as a quintptr under this role, and
// NodeOfRow reads it back, so a node must stay alive while its row exists.
constexpr int kNodeRole = Qt::UserRole + 10;
constexpr QRgb kLineColour = 0xC0C0C0;
constexpr QRgb kBoxColour = 0xC6C6C6;
}  // namespace

// Draws every cell itself. Column 0 gets the tree lines, the plus/minus box, the icon, the check
// mark and the text. The other columns get their colour, the selection, an optional drop-down
// arrow and the text.
class TreeListDelegate : public QStyledItemDelegate {
 public:
  explicit TreeListDelegate(CWTLTreeListView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Every row gets the height from RowHeight, whatever its content, which matches the uniform
    // row heights the view turns on.
    return QSize(s.width(), CWTLTreeListView::RowHeight(option.fontMetrics));
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    TreeListNode* node = view_->NodeOfRow(index.row());
    // A row whose item carries no node, or whose node has no data, paints nothing at all, not even
    // the background.
    if (!node || !node->data) return;
    const TreeListItemData& d = *node->data;
    const int icon = CWTLTreeListView::kIcon;
    QRect cell = option.rect;
    bool selected = option.state & QStyle::State_Selected;
    QPalette pal = option.palette;
    QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
    p->save();
    // The base colour goes down first, so that row or cell colours and then the selection colour
    // are layered over it in that order.
    p->fillRect(cell, pal.color(QPalette::Base));
    int col = index.column();
    // These 6-pixel margins hold for the other columns; column 0 replaces this rectangle below.
    QRect textRect = cell.adjusted(6, 0, -6, 0);
    if (col == 0) {
      QRect row = cell;
      int left = row.left();
      // Text starts one icon slot past the node's icon. Example with kIcon 16, level 2 and cell
      // left 0: the icon fills 32..47 and the text starts at 3 * 16 + 2 = 50. The result never
      // passes the cell's right edge.
      int textLeft = std::min(left + (node->level + 1) * icon + 2, row.right());
      // For level 2 this slot spans x 48..63, so with check boxes on the text starts at 66 instead
      // of 50.
      QRect check = CWTLTreeListView::CheckRect(row, node->level, icon, icon);
      // The check mark stands before the text, so the text moves behind it.
      if (view_->checkBoxes()) textLeft = std::min(check.right() + 3, row.right());
      // The row colour, the selection and the focus frame cover only this area, from the text's
      // left to the cell's right, and leave the lines, icon and check mark on the base colour.
      QRect area(textLeft, row.top(), row.right() - textLeft + 1, row.height());
      if (d.hasRowColour) p->fillRect(area, QColor(d.rowColour));
      if (selected) {
        // This is painted after the row colour, so a selected row shows the selection colour
        // instead.
        p->fillRect(area, view_->selectionColour());
        QStyleOptionFocusRect focus;
        focus.rect = area;
        focus.state = QStyle::State_None;
        view_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, p, view_);
      }
      // The lines and the box go in after the fills; they lie left of the filled area, so nothing
      // paints over them.
      draw_lines(p, node, row, icon);
      QIcon ic = view_->imageOf(node);
      // The icon sits in the slot at level * kIcon, right after the box's slot, so a level-1 icon
      // starts at x 16.
      int iconX = left + node->level * icon;
      // The icon is skipped when it would start past the column's edge, and otherwise clipped to
      // the part that fits. Clipping is switched off afterwards so the text is not cut to the
      // icon's strip.
      if (!ic.isNull() && iconX < row.right()) {
        int w = std::min(icon, row.right() - iconX + 1);
        QRect target(iconX, row.top() + (row.height() - icon) / 2, icon, icon);
        p->setClipRect(QRect(iconX, row.top(), w, row.height()));
        ic.paint(p, target);
        p->setClipping(false);
      }
      // The check mark is drawn only when its whole slot fits inside the column; any nonzero
      // data.checked draws it as on.
      if (view_->checkBoxes() && check.right() <= row.right()) {
        QStyleOptionViewItem box;
        box.rect = check;
        box.state = QStyle::State_Enabled | (d.checked ? QStyle::State_On : QStyle::State_Off);
        box.palette = pal;
        view_->style()->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, p, view_);
      }
      textRect = QRect(textLeft, row.top(), row.right() - textLeft - 6 + 1, row.height());
    } else {
      // Other columns look up their colour and choices by column index, so map entries for column
      // 0 are not used here.
      auto colour = d.cellColours.find(col);
      if (colour != d.cellColours.end()) p->fillRect(cell, QColor(colour->second));
      if (selected) p->fillRect(cell, view_->selectionColour());
      auto choices = d.cellChoices.find(col);
      if (choices != d.cellChoices.end()) {
        // The arrow takes a scroll bar's width at the cell's right, and the text rectangle gives
        // up that width so the two do not overlap.
        int w = view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        QStyleOption arrow;
        arrow.rect = QRect(cell.right() - w + 1, cell.top(), w, cell.height());
        arrow.palette = pal;
        view_->style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, p, view_);
        textRect.setRight(textRect.right() - w);
      }
    }
    QString t = index.data(Qt::DisplayRole).toString();
    // The alignment comes from the item, which insert_row copied from the header. Only its
    // horizontal part is kept and vertical centring is always added; no alignment means left.
    Qt::Alignment align = Qt::Alignment(index.data(Qt::TextAlignmentRole).toInt()) & Qt::AlignHorizontal_Mask;
    if (!align) align = Qt::AlignLeft;
    p->setPen(text);
    p->drawText(textRect, static_cast<int>(align | Qt::AlignVCenter | Qt::TextSingleLine),
                CWTLTreeListView::TrimmedText(t, option.fontMetrics, textRect.width()));
    p->restore();
  }

 private:
  // Tree lines join each node to its siblings and parent; an expandable node gets its box.
  void draw_lines(QPainter* p, TreeListNode* node, const QRect& row, int icon) const {
    p->setPen(QPen(QColor(kLineColour), 1));
    // The same rectangle is the hit test in mousePressEvent, so the box drawn is the box that
    // reacts; its centre anchors the connector lines.
    QRect box = CWTLTreeListView::BoxRect(row, node->level, icon, icon);
    int cx = box.center().x(), cy = box.center().y();
    // Vertical lines of the ancestors that have later siblings.
    for (TreeListNode* a = node; a && a->parent; a = a->parent) {
      const auto& sibs = a->parent->children;
      bool later = !sibs.empty() && sibs.back() != a;
      // x is the column of the line shared by a's parent's children, and it equals the centre of
      // a's own box. With kIcon 16, a level-2 node under a level-1 parent gives 16 - 8 + 16 = 24,
      // and BoxRect's centre for level 2 is 2 * 16 - 8 = 24. Roots have no parent, so they get no
      // lines.
      int x = row.left() + a->parent->level * icon - icon / 2 + icon;
      if (a == node) {
        // The node's own vertical line runs the full row when a later sibling follows, and
        // otherwise stops at the centre to form a corner. A stub then reaches x 31 for level 2,
        // just before the icon.
        p->drawLine(x, row.top(), x, later ? row.bottom() : cy);
        p->drawLine(x, cy, row.left() + node->level * icon - 1, cy);
      } else if (later) {
        // An ancestor with later siblings only passes through this row, with a full-height line.
        p->drawLine(x, row.top(), x, row.bottom());
      }
    }
    // expandable() is also true for a hinted node without children, so such a node shows a box
    // with nothing under it.
    if (node->expandable()) {
      if (!node->collapsed && !node->children.empty()) {
        // The next level's line column is one icon right of this box's centre, so this stub from
        // the icon's bottom meets the first child's vertical line.
        int x = cx + icon;
        int iconBottom = row.top() + (row.height() - icon) / 2 + icon;
        p->drawLine(x, iconBottom, x, row.bottom());
      }
      p->setPen(QPen(QColor(kBoxColour), 1));
      p->setBrush(Qt::white);
      // The outline is drawn one pixel short in width and height to stay inside the box rectangle.
      // The minus is always drawn; the vertical stroke turns it into a plus when the node is
      // collapsed.
      p->drawRect(box.adjusted(0, 0, -1, -1));
      p->setPen(QPen(Qt::black, 1));
      p->drawLine(cx - 2, cy, cx + 2, cy);
      if (node->collapsed) p->drawLine(cx, cy - 2, cx, cy + 2);
      p->setBrush(Qt::NoBrush);
    }
  }

  CWTLTreeListView* view_;
};

CWTLTreeListView::CWTLTreeListView(QWidget* parent) : QTreeView(parent), model_(new QStandardItemModel(this)) {
  setModel(model_);
  // Qt's own branch drawing and expansion are off because the model is flat; the delegate and
  // mousePressEvent handle the tree.
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setItemDelegate(new TreeListDelegate(this));
  setIconSize(QSize(kIcon, kIcon));
  setIndentation(kIcon);
}

// Clear removes the rows before freeing the nodes they point to; the model goes with the view as
// its child.
CWTLTreeListView::~CWTLTreeListView() { Clear(); }

void CWTLTreeListView::SetColumns(const std::vector<std::u16string>& texts, const std::vector<Qt::Alignment>& alignments,
                                  const std::vector<int>& widths) {
  // The column count follows the texts; shorter alignment or width lists leave the remaining
  // columns at their defaults.
  model_->setColumnCount(static_cast<int>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) {
    auto* h = new QStandardItem(ui::ToQString(texts[i]));
    // insert_row copies header alignments into each row as that row is made, so rows that already
    // exist keep the alignment they had.
    if (i < alignments.size()) h->setTextAlignment(alignments[i] | Qt::AlignVCenter);
    model_->setHorizontalHeaderItem(static_cast<int>(i), h);
    if (i < widths.size() && widths[i] >= 0) setColumnWidth(static_cast<int>(i), widths[i]);
  }
}

// Builds one row. Column 0 holds the text and the node pointer, and column c > 0 holds subTexts[c
// - 1], empty past its end: three columns and one sub-text leave column 2 empty. At least one
// column is made even before SetColumns.
void CWTLTreeListView::insert_row(int row, TreeListNode* node) {
  QList<QStandardItem*> items;
  int columns = std::max(1, model_->columnCount());
  for (int c = 0; c < columns; ++c) {
    QString t = c == 0 ? ui::ToQString(node->data->text)
                       : (c - 1 < static_cast<int>(node->data->subTexts.size()) ? ui::ToQString(node->data->subTexts[c - 1]) : QString());
    auto* item = new QStandardItem(t);
    if (auto* h = model_->horizontalHeaderItem(c)) item->setTextAlignment(h->textAlignment());
    if (c == 0) item->setData(QVariant::fromValue(reinterpret_cast<quintptr>(node)), kNodeRole);
    items << item;
  }
  model_->insertRow(row, items);
}

// The view owns the node, and the node takes ownership of data, or gets fresh data when data is
// null. A root is appended after every shown row, including the previous root's shown subtree.
TreeListNode* CWTLTreeListView::AddRoot(TreeListItemData* data) {
  auto* node = new TreeListNode;
  node->data.reset(data ? data : new TreeListItemData);
  node->level = 1;
  roots_.push_back(node);
  insert_row(model_->rowCount(), node);
  // Row numbers are refreshed after each change because shown_subtree_end relies on them.
  renumber();
  return node;
}

// Returns one past the last shown row of node's subtree, found from the children's row fields.
// Unshown children (row -1) are skipped, and a collapsed node ends right after itself. Example:
// node at 4 with a leaf at 5 and an expanded child at 6 over a child at 7 gives 8.
int CWTLTreeListView::shown_subtree_end(TreeListNode* node) const {
  int end = node->row + 1;
  if (node->collapsed) return end;
  for (TreeListNode* c : node->children)
    if (c->row >= 0) end = std::max(end, shown_subtree_end(c));
  return end;
}

TreeListNode* CWTLTreeListView::AddChild(TreeListNode* parent, TreeListItemData* data, bool show) {
  if (!parent) return nullptr;
  // Throws std::length_error once the parent already holds that many children.
  if (parent->children.size() >= 0x3FFFFFFFu) throw std::length_error("too many children");
  auto* node = new TreeListNode;
  node->data.reset(data ? data : new TreeListItemData);
  node->parent = parent;
  node->level = parent->level + 1;
  // A hidden child gets no row. Marking the parent collapsed makes its box show a plus, and a
  // later Expand inserts this child with its siblings.
  if (!show) {
    parent->children.push_back(node);
    parent->collapsed = 1;
    return node;
  }
  // A shown child goes after the parent's whole shown subtree, which makes it the last shown
  // child. Under a collapsed or unshown parent, no row is made until that parent is expanded.
  int at = parent->row >= 0 && !parent->collapsed ? shown_subtree_end(parent) : -1;
  parent->children.push_back(node);
  if (at >= 0) {
    // Repainting is held off while the model and the row numbers change.
    setUpdatesEnabled(false);
    insert_row(at, node);
    renumber();
    setUpdatesEnabled(true);
  }
  return node;
}

void CWTLTreeListView::insert_children(TreeListNode* node, int& row) {
  // Only direct children get rows, at consecutive positions from row, which ends past them; their
  // own children stay hidden because Collapse left them collapsed.
  for (TreeListNode* c : node->children) insert_row(row++, c);
}

// row must be node's current row, since the children go right under it. A null node, a node with
// no children and no hint, or an expanded node is ignored; a hinted node without children only
// loses its collapsed flag.
void CWTLTreeListView::Expand(TreeListNode* node, int row) {
  if (!node || !node->expandable() || !node->collapsed) return;
  setUpdatesEnabled(false);
  int at = row + 1;
  insert_children(node, at);
  node->collapsed = 0;
  renumber();
  setUpdatesEnabled(true);
}

void CWTLTreeListView::Collapse(TreeListNode* node, int row) {
  if (!node) return;
  setUpdatesEnabled(false);
  // The extent is read before fold runs, because fold rewrites the rows and flags it depends on.
  // Example: a node at row 4 with end 8 loses rows 5 to 7; an already collapsed node removes
  // nothing.
  int end = shown_subtree_end(node);
  if (end > row + 1) model_->removeRows(row + 1, end - row - 1);
  // Every expandable descendant is marked collapsed and every descendant loses its row, so a later
  // Expand shows only the direct children again.
  std::function<void(TreeListNode*)> fold = [&](TreeListNode* n) {
    if (n->expandable()) n->collapsed = 1;
    for (TreeListNode* c : n->children) {
      c->row = -1;
      fold(c);
    }
  };
  fold(node);
  renumber();
  setUpdatesEnabled(true);
}

// Children are freed before their parent, and each node's data goes with it through its
// unique_ptr.
void CWTLTreeListView::free_node(TreeListNode* node) {
  for (TreeListNode* c : node->children) free_node(c);
  delete node;
}

void CWTLTreeListView::Clear() {
  // The rows go first, so no model item still points at a freed node.
  model_->removeRows(0, model_->rowCount());
  for (TreeListNode* r : roots_) free_node(r);
  roots_.clear();
}

// Counts shown rows by walking the roots depth first and entering only expanded nodes, without
// reading the stored row fields; returns -1 when the node is not reached. Example: root A expanded
// over B and C, then root D, gives RowOf(D) = 3.
int CWTLTreeListView::RowOf(TreeListNode* node) const {
  int row = 0;
  std::function<bool(TreeListNode*)> walk = [&](TreeListNode* n) {
    if (n == node) return true;
    ++row;
    if (!n->collapsed)
      for (TreeListNode* c : n->children)
        if (walk(c)) return true;
    return false;
  };
  for (TreeListNode* r : roots_)
    if (walk(r)) return row;
  return -1;
}

TreeListNode* CWTLTreeListView::NodeOfRow(int row) const {
  QStandardItem* item = row >= 0 ? model_->item(row, 0) : nullptr;
  return item ? reinterpret_cast<TreeListNode*>(item->data(kNodeRole).value<quintptr>()) : nullptr;
}

bool CWTLTreeListView::IsRoot(TreeListNode* node) const {
  return std::find(roots_.begin(), roots_.end(), node) != roots_.end();
}

int CWTLTreeListView::RowCount() const { return model_->rowCount(); }

int CWTLTreeListView::SelectedRow() const {
  // selectedRows lists rows with every column selected; row selection and single selection make
  // that at most one row, and -1 means none.
  QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void CWTLTreeListView::renumber() {
  // Writes each shown row's index into its node; unshown nodes keep the -1 that Collapse gave
  // them.
  for (int r = 0; r < model_->rowCount(); ++r)
    if (TreeListNode* n = NodeOfRow(r)) n->row = r;
}

QRect CWTLTreeListView::BoxRect(const QRect& row, int level, int iconW, int iconH) {
  // Example with kIcon 16, level 1, row top 0 and height 20: the box is 11 by 11 and centred at
  // (8, 10), spanning x 3..13 and y 5..15 in the slot before the icon.
  int bw = iconW / 2 + 3, bh = iconH / 2 + 3;
  int cx = row.left() + level * iconW - iconW / 2;
  int cy = row.top() + (row.height() - iconH) / 2 + iconW / 2;
  return QRect(cx - bw / 2, cy - bh / 2, bw, bh);
}

void CWTLTreeListView::SetCheckBoxes(bool on) {
  checkBoxes_ = on;
  viewport()->update();
}

QRect CWTLTreeListView::CheckRect(const QRect& row, int level, int iconW, int iconH) {
  return QRect(row.left() + level * iconW + iconW, row.top() + (row.height() - iconH) / 2, iconW, iconH);
}

int CWTLTreeListView::WholeTextWidth(int column) const {
  // As the rows are drawn: a cell's text between margins of 6, the first column's behind the
  // tree's levels, its icon and its check box.
  const QFontMetrics fm = fontMetrics();
  // A very wide row keeps CheckRect's geometry clear of any column edge, and starting at x 0 makes
  // textLeft a width.
  const QRect row(0, 0, 1 << 20, RowHeight(fm));
  int widest = 0;
  for (int r = 0; r < RowCount(); ++r) {
    const TreeListNode* node = NodeOfRow(r);
    if (!node || !node->data) continue;
    const int text = fm.horizontalAdvance(model_->index(r, column).data(Qt::DisplayRole).toString().left(259));
    // The width is the text plus a margin of 6 on each side plus one pixel, as the delegate lays
    // out a cell. Column 0 adds the tree area instead: level 1 without check boxes and text 50
    // gives 34 + 50 + 7 = 91. An empty list gives 0.
    int w = text + 12 + 1;
    if (column == 0) {
      const int textLeft = checkBoxes_ ? CheckRect(row, node->level, kIcon, kIcon).right() + 3 : (node->level + 1) * kIcon + 2;
      w = textLeft + text + 6 + 1;
    } else if (node->data->cellChoices.count(column)) {
      w += style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    }
    widest = std::max(widest, w);
  }
  return widest;
}

QString CWTLTreeListView::TrimmedText(const QString& text, const QFontMetrics& fm, int width) {
  QString t = text.left(259);
  // Text that fits is returned as cut. Otherwise characters are dropped from the end until the
  // text plus "..." fits, so a width too narrow for any character yields "..." alone, even if that
  // is wider.
  if (fm.horizontalAdvance(t) <= width) return t;
  const QString dots = QStringLiteral("...");
  while (!t.isEmpty() && fm.horizontalAdvance(t + dots) > width) t.chop(1);
  return t + dots;
}

// Example: font height 16 and leading 0 give 2 * 16 - 8 = 24.
int CWTLTreeListView::RowHeight(const QFontMetrics& fm) { return 2 * (fm.height() + fm.leading()) - 8; }

QIcon CWTLTreeListView::imageOf(TreeListNode* node) { return node && node->data ? node->data->icon : QIcon(); }

QColor CWTLTreeListView::selectionColour() const { return palette().color(QPalette::Highlight); }

void CWTLTreeListView::mousePressEvent(QMouseEvent* e) {
  QPoint pos = e->position().toPoint();
  QModelIndex index = indexAt(pos);
  if (!index.isValid()) return;  // a press on no row is consumed
  // A refused click is consumed as well, and the selection stays unchanged.
  if (!canClick(index)) return;
  TreeListNode* node = NodeOfRow(index.row());
  // The box and check-mark hit tests use column 0's rectangle of the row, so only presses inside
  // column 0 can match them.
  QRect row = visualRect(model_->index(index.row(), 0));
  if (checkBoxes_ && node && node->data && CheckRect(row, node->level, kIcon, kIcon).contains(pos)) {
    // The toggled cell and column 0 are repainted. The press then goes on to the box test and the
    // ordinary click handling.
    node->data->checked = node->data->checked ? 0 : 1;
    viewport()->update(visualRect(index).united(row));
  }
  if (node && node->expandable()) {
    // A press on the box expands or collapses when the hook allows and then calls the after-hook.
    // It keeps the row in view and returns without selecting anything or reaching onClick.
    if (BoxRect(row, node->level, kIcon, kIcon).contains(pos)) {
      int r = index.row();
      if (node->collapsed) {
        if (canExpand(node, r)) {
          Expand(node, r);
          afterExpand(node, r);
        }
      } else if (canCollapse(node)) {
        Collapse(node, r);
        afterCollapse(node);
      }
      // r is still the node's row, because Expand and Collapse only change rows below it.
      scrollTo(model_->index(r, 0));
      return;
    }
  }
  scrollTo(index);
  onClick(e->modifiers(), pos.x(), pos.y(), index);
  // Ordinary presses reach onClick first and then QTreeView, which updates the selection.
  QTreeView::mousePressEvent(e);
}

QIcon SmallIconOf(const std::u16string& windowsPath) {
  // One provider is made on first use and shared by every later call.
  static QFileIconProvider* provider = new QFileIconProvider;
  QString native = ui::ToQString(ui::NativePathText(windowsPath));
  QFileInfo info(native);
  // An existing path gets its own icon. A missing one gets its extension's themed MIME icon, or
  // the generic file icon when the theme has none.
  if (info.exists()) return provider->icon(info);
  QMimeType type = QMimeDatabase().mimeTypeForFile(native, QMimeDatabase::MatchExtension);
  QIcon themed = QIcon::fromTheme(type.iconName());
  return themed.isNull() ? provider->icon(QFileIconProvider::File) : themed;
}

}  // namespace calvoro
