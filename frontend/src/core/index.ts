// The one place where page code reaches the native core. Pages and components
// import from here, never from ../ipc directly, so tests can replace it whole.
export { appVersion, getLocale } from "./app";
export { windowControls, commandError, isIpcError, reasonSentence } from "../ipc";
export type { IpcError, ErrorContext } from "../ipc";
