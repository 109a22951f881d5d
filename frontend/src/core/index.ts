// The one place where page code reaches the native core. Pages and components
// import from here, never from ../ipc directly, so tests can replace it whole.
export { appVersion, getLocale, setGeneralSettings } from "./app";
export { command, COMMANDS } from "./commands";
export type { ArgsOf, CommandName, CommandResults } from "./commands";
export { windowControls, commandError, isIpcError, reasonSentence } from "../ipc";
export type { IpcError, ErrorContext } from "../ipc";
