import { useCallback, useEffect, useState, type MouseEvent } from "react";
import { generalFlags, windowControls } from "../core";
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from "./icons";
import { askToQuit } from "./QuitDialog";

function report(action: string) {
  return (e: unknown) => console.warn(`window ${action} failed`, e);
}

// With minimize-to-tray off the shell quits on a close without asking, so the page asks first when told to.
function close() {
  const flags = generalFlags.read();
  if (!flags.minimizeToTray && flags.confirmOnQuit) askToQuit();
  else windowControls.close().catch(report("close"));
}

/**
 * The window has no native frame, so the page draws the title bar and asks
 * the shell for the window operations.
 */
export function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  const [nativeFrame, setNativeFrame] = useState(false);

  const refreshMaximized = useCallback(() => {
    windowControls.isMaximized().then(
      (m) => setMaximized(m === true),
      () => {},
    );
  }, []);

  useEffect(() => {
    let alive = true;
    // With native decorations turned back on the page's own bar would be a
    // second one; a shell that cannot tell keeps ours.
    windowControls.isDecorated().then(
      (d) => alive && setNativeFrame(d === true),
      () => {},
    );
    refreshMaximized();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(refreshMaximized, 120);
    };
    window.addEventListener("resize", onResize);
    return () => {
      alive = false;
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
    };
  }, [refreshMaximized]);

  const toggleMaximize = () => {
    windowControls.toggleMaximize().then(refreshMaximized, report("toggle_maximize"));
  };

  const onDragMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if (e.detail === 2) {
      toggleMaximize();
      return;
    }
    // Only the first press of a click drags: the second belongs to the double-click.
    if (e.detail <= 1) windowControls.startDragging().catch(report("start_dragging"));
  };

  if (nativeFrame) return null;

  return (
    <header className="titlebar">
      <div className="titlebar__drag" data-testid="titlebar-drag" onMouseDown={onDragMouseDown}>
        <img className="titlebar__glyph" src="/brand/quorva-glyph.svg" alt="" width="18" height="18" />
        <span className="titlebar__title">Quorva</span>
      </div>
      <div className="titlebar__controls">
        <button
          type="button"
          className="titlebar__button"
          aria-label="Minimize"
          title="Minimize"
          onClick={() => windowControls.minimize().catch(report("minimize"))}
        >
          <MinimizeIcon />
        </button>
        <button
          type="button"
          className="titlebar__button"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          onClick={toggleMaximize}
        >
          {maximized ? <RestoreIcon /> : <MaximizeIcon />}
        </button>
        <button
          type="button"
          className="titlebar__button titlebar__button--close"
          aria-label="Close"
          title="Close"
          onClick={close}
        >
          <CloseIcon />
        </button>
      </div>
    </header>
  );
}
