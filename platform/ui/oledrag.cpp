// OLE drag and drop over Qt's. A drag's CF_HDROP becomes text/uri-list rendered late: Qt
// gives the source no veto at release, so the first data request after the button went up
// hands the source the drop's effect, asks its QueryContinueDrag once, and a refusal answers
// empty data (nothing drops).
// A window registered with RegisterDragDrop hears Qt's drag events as IDropTarget calls, with a
// data object whose CF_HDROP is built from the URIs when the target asks for it.
#include "ui/oledrag.h"

#include <ui/ui.h>
#include <win/memory.h>

#include "internal.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <map>

namespace ui {

using namespace win;

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
// How long a drop on another program waits for that program to ask for the files.
constexpr qint64 kLateRequestMs = 60000;

DWORD effects_of(Qt::DropActions actions) {
  DWORD e = 0;
  if (actions & Qt::CopyAction) e |= DROPEFFECT_COPY;
  if (actions & Qt::MoveAction) e |= DROPEFFECT_MOVE;
  if (actions & Qt::LinkAction) e |= DROPEFFECT_LINK;
  return e;
}

Qt::DropActions actions_of(DWORD effects) {
  Qt::DropActions a;
  if (effects & DROPEFFECT_COPY) a |= Qt::CopyAction;
  if (effects & DROPEFFECT_MOVE) a |= Qt::MoveAction;
  if (effects & DROPEFFECT_LINK) a |= Qt::LinkAction;
  return a;
}

Qt::DropAction one_action(DWORD effect) {
  if (effect & DROPEFFECT_MOVE) return Qt::MoveAction;
  if (effect & DROPEFFECT_COPY) return Qt::CopyAction;
  if (effect & DROPEFFECT_LINK) return Qt::LinkAction;
  return Qt::IgnoreAction;
}

DWORD key_state(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
  DWORD k = 0;
  if (buttons & Qt::LeftButton) k |= MK_LBUTTON;
  if (buttons & Qt::RightButton) k |= MK_RBUTTON;
  if (buttons & Qt::MiddleButton) k |= MK_MBUTTON;
  if (mods & Qt::ShiftModifier) k |= MK_SHIFT;
  if (mods & Qt::ControlModifier) k |= MK_CONTROL;
  if (mods & Qt::AltModifier) k |= MK_ALT;
  return k;
}

bool has_hdrop(IDataObject* data) {
  FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  IEnumFORMATETC* e = nullptr;
  // QueryGetData may be strict or loose; the enumeration is what every source answers.
  if (data->QueryGetData(&f) == S_OK) return true;
  if (data->EnumFormatEtc(DATADIR_GET, &e) != S_OK || !e) return false;
  bool found = false;
  FORMATETC got{};
  ULONG n = 0;
  while (!found && e->Next(1, &got, &n) == S_OK && n == 1) found = got.cfFormat == CF_HDROP;
  e->Release();
  return found;
}

// ---- A dragged IDataObject seen by Qt ----------------------------------------------------

class LateMime : public QMimeData {
 public:
  LateMime(IDataObject* data, IDropSource* source) : data_(data), source_(source) {
    data_->AddRef();
    source_->AddRef();
    hdrop_ = has_hdrop(data);
  }
  ~LateMime() override { Detach(); }
  // Qt deletes the drag (and this) later; the source lives only as long as DoDragDrop.
  void Detach() {
    if (data_) data_->Release();
    if (source_) source_->Release();
    data_ = nullptr;
    source_ = nullptr;
    hdrop_ = false;
  }
  QStringList formats() const override { return hdrop_ || settled_ ? QStringList{kUriList} : QStringList{}; }
  bool hasFormat(const QString& mime) const override { return (hdrop_ || settled_) && mime == kUriList; }

  void MarkReleased() { released_ = true; }
  // The effect a target last chose. Qt reports only a change of action, and keeps the last
  // one across drags, so a second drag over the same kind of target reports nothing.
  void SetEffect(DWORD effect) {
    effect_ = effect;
    effectKnown_ = true;
  }
  // 0 not asked yet, 1 drop, 2 refused.
  int Verdict() const { return verdict_; }
  // A drop asked for: the list handed out stays the answer once the source is gone (a target
  // in another process asks after the drag ended, and may ask again).
  bool Settled() const { return settled_; }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (mime != kUriList || (!hdrop_ && !settled_)) return {};
    if (verdict_ == 0 && (released_ || !(QGuiApplication::mouseButtons() & Qt::LeftButton))) {
      // A request after release comes from a target that took the drop: the source hears
      // the effect here, whatever Qt reported during the drag.
      if (effectKnown_) source_->GiveFeedback(effect_);
      HRESULT r = source_->QueryContinueDrag(FALSE, 0);
      verdict_ = r == DRAGDROP_S_DROP ? 1 : 2;
    }
    if (verdict_ == 2) return {};
    QList<QUrl> urls = urls_;
    if (!settled_) {
      FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM m{};
      if (data_->GetData(&f, &m) != S_OK) return {};
      for (const std::u16string& p : HDropPaths(m.hGlobal))
        urls.push_back(UrlOfPath(p));
      ReleaseStgMedium(&m);
      if (verdict_ == 1) {
        urls_ = urls;
        settled_ = true;
      }
    }
    if (type.id() == QMetaType::QString || type.id() == QMetaType::QByteArray) {
      QString text;
      for (const QUrl& u : urls) text += u.toString(QUrl::FullyEncoded) + QStringLiteral("\r\n");
      if (type.id() == QMetaType::QByteArray) return text.toUtf8();
      return text;
    }
    QVariantList list;
    for (const QUrl& u : urls) list.push_back(u);
    return list;
  }

 private:
  IDataObject* data_;
  IDropSource* source_;
  bool hdrop_ = false;
  bool released_ = false;
  DWORD effect_ = DROPEFFECT_NONE;
  bool effectKnown_ = false;  // set by the drag that runs this data
  mutable int verdict_ = 0;
  mutable bool settled_ = false;
  mutable QList<QUrl> urls_;
};

// Watches for the button going up during QDrag::exec (installed after Qt's drag filter, so
// it sees the release first).
class ReleaseWatch : public QObject {
 public:
  explicit ReleaseWatch(LateMime* mime) : mime_(mime) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease && mime_) mime_->MarkReleased();
    return false;
  }

 private:
  QPointer<LateMime> mime_;
};

// ---- A Qt drag seen by an IDropTarget ----------------------------------------------------

class MimeDataObject final : public IDataObject {
 public:
  explicit MimeDataObject(const QMimeData* mime) : mime_(mime) {}
  void Detach() { mime_ = nullptr; }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDataObject) {
      *out = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (!f || !m) return E_INVALIDARG;
    if (f->ptd) return DV_E_DVTARGETDEVICE;
    if (f->cfFormat != CF_HDROP || !mime_ || !mime_->hasUrls()) return DV_E_FORMATETC;
    if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    HGLOBAL block = MimeToHDrop(mime_);
    if (!block) return DV_E_FORMATETC;
    m->tymed = TYMED_HGLOBAL;
    m->hGlobal = block;
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC* f) override {
    if (!f) return E_INVALIDARG;
    return f->cfFormat == CF_HDROP && mime_ && mime_->hasFormat(kUriList) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (!out) return E_INVALIDARG;
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    bool any = direction == DATADIR_GET && mime_ && mime_->hasFormat(kUriList);
    return SHCreateStdEnumFmtEtc(any ? 1 : 0, &f, out);
  }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  const QMimeData* mime_;
  std::atomic<ULONG> refs_{1};
};

class TargetFilter : public QObject {
 public:
  TargetFilter(QWidget* widget, IDropTarget* target) : QObject(widget), widget_(widget), target_(target) {
    target_->AddRef();
  }
  ~TargetFilter() override {
    DropData();
    target_->Release();
  }
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::DragEnter: {
        auto* ev = static_cast<QDragEnterEvent*>(e);
        DropData();
        data_ = new MimeDataObject(ev->mimeData());
        DWORD effect = effects_of(ev->possibleActions());
        HRESULT r = target_->DragEnter(data_, key_state(ev->buttons(), ev->modifiers()), point(ev->position()), &effect);
        Answer(ev, r, effect);
        return true;
      }
      case QEvent::DragMove: {
        auto* ev = static_cast<QDragMoveEvent*>(e);
        DWORD effect = effects_of(ev->possibleActions());
        HRESULT r = target_->DragOver(key_state(ev->buttons(), ev->modifiers()), point(ev->position()), &effect);
        Answer(ev, r, effect);
        return true;
      }
      case QEvent::DragLeave:
        target_->DragLeave();
        DropData();
        return true;
      case QEvent::Drop: {
        auto* ev = static_cast<QDropEvent*>(e);
        MimeDataObject* data = new MimeDataObject(ev->mimeData());
        DWORD effect = effects_of(ev->possibleActions());
        HRESULT r = target_->Drop(data, key_state(ev->buttons(), ev->modifiers()), point(ev->position()), &effect);
        data->Detach();
        data->Release();
        DropData();
        Answer(ev, r, effect);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  POINTL point(const QPointF& local) const {
    QPoint g = widget_ ? widget_->mapToGlobal(local.toPoint()) : local.toPoint();
    return POINTL{g.x(), g.y()};
  }
  static void Answer(QDropEvent* ev, HRESULT r, DWORD effect) {
    Qt::DropAction a = r == S_OK ? one_action(effect) : Qt::IgnoreAction;
    if (a == Qt::IgnoreAction) {
      ev->ignore();
      return;
    }
    ev->setDropAction(a);
    ev->accept();
  }
  void DropData() {
    if (!data_) return;
    data_->Detach();
    data_->Release();
    data_ = nullptr;
  }
  QPointer<QWidget> widget_;
  IDropTarget* target_;
  MimeDataObject* data_ = nullptr;
};

std::map<QWidget*, QPointer<TargetFilter>>& registered() {
  static auto* m = new std::map<QWidget*, QPointer<TargetFilter>>;
  return *m;
}

QWidget* drop_widget(QWidget* w) {
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) return area->viewport();
  return w;
}

}  // namespace

QMimeData* NewLateDropMime(IDataObject* data, IDropSource* source) {
  if (!data || !source) return nullptr;
  return new LateMime(data, source);
}

void MarkDropReleased(QMimeData* mime) {
  if (auto* late = dynamic_cast<LateMime*>(mime)) late->MarkReleased();
}

}  // namespace ui

namespace win {

HRESULT RegisterDragDrop(HWND window, IDropTarget* target) {
  if (!target) return E_INVALIDARG;
  if (OleInitCount() == 0) return CO_E_NOTINITIALIZED;
  QWidget* w = ui::WidgetOf(window);
  if (!w) return DRAGDROP_E_INVALIDHWND;
  auto& reg = ui::registered();
  auto it = reg.find(w);
  if (it != reg.end() && it->second) return DRAGDROP_E_ALREADYREGISTERED;
  QWidget* area = ui::drop_widget(w);
  auto* filter = new ui::TargetFilter(w, target);
  w->setAcceptDrops(true);
  area->setAcceptDrops(true);
  area->installEventFilter(filter);
  reg[w] = filter;
  QObject::connect(w, &QObject::destroyed, [w] { ui::registered().erase(w); });
  return S_OK;
}

HRESULT RevokeDragDrop(HWND window) {
  QWidget* w = ui::WidgetOf(window);
  if (!w) return DRAGDROP_E_INVALIDHWND;
  auto& reg = ui::registered();
  auto it = reg.find(w);
  if (it == reg.end() || !it->second) return DRAGDROP_E_NOTREGISTERED;
  delete it->second.data();
  reg.erase(it);
  return S_OK;
}

HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect) {
  if (!data || !source || !effect) return E_INVALIDARG;
  *effect = DROPEFFECT_NONE;
  if (!ui::EnsureApplication() || !ui::OnGuiThread()) return E_UNEXPECTED;
  auto* mime = new ui::LateMime(data, source);
  QPointer<ui::LateMime> guard(mime);
  const DWORD preferred = ui::effects_of(ui::one_action(okEffects));
  mime->SetEffect(preferred);
  ui::ReleaseWatch watch(mime);
  QWidget* anchor = QApplication::activeWindow();
  QDrag* drag = new QDrag(anchor ? static_cast<QObject*>(anchor) : qApp);
  drag->setMimeData(mime);
  QObject::connect(drag, &QDrag::actionChanged, [source, guard, preferred](Qt::DropAction a) {
    DWORD effect = ui::effects_of(a);
    source->GiveFeedback(effect);
    if (guard) guard->SetEffect(effect ? effect : preferred);
  });
  QTimer::singleShot(0, qApp, [&watch] { qApp->installEventFilter(&watch); });
  QPointer<QDrag> running(drag);
  Qt::DropAction done = drag->exec(ui::actions_of(okEffects), ui::one_action(okEffects));
  qApp->removeEventFilter(&watch);
  // A target of this process has its drop behind it; one of another process may still ask.
  QObject* target = running ? running->target() : nullptr;
  // A target in another process asks for the data after the drop: the drag lasts (serving
  // events) until it asked, so the files are written on demand, then handed as the list.
  if (done != Qt::IgnoreAction && !target && guard && guard->Verdict() == 0) {
    ui::ServingWait serving;
    QElapsedTimer waited;
    waited.start();
    QTimer tick;  // wakes the wait to look at the clock
    tick.start(200);
    while (guard && guard->Verdict() == 0 && waited.elapsed() < ui::kLateRequestMs)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  int verdict = guard ? guard->Verdict() : 0;
  if (guard) guard->Detach();
  if (done == Qt::IgnoreAction || verdict == 2) return DRAGDROP_S_CANCEL;
  *effect = ui::effects_of(done);
  return DRAGDROP_S_DROP;
}

}  // namespace win
