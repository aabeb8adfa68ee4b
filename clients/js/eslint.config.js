// ESLint's flat configuration for the repository's JavaScript, run from the
// repository root by tests/lint/run-eslint (CTest's Lint.js): the client
// library (browsers and Node.js), its tests and bench, the fleet drills'
// clients (tests/**/*.mjs) and the bench's uWebSockets.js peer (bench/peer,
// CommonJS). ESLint's recommended rules; eslint, @eslint/js and globals are
// this package's devDependencies.
import js from "@eslint/js";
import globals from "globals";

export default [
  js.configs.recommended,
  {
    files: ["**/*.js", "**/*.mjs"],
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: globals.nodeBuiltin,
    },
  },
  {
    // The library itself runs in browsers as well as in Node.js.
    files: ["**/clients/js/index.js", "**/clients/js/src/**/*.js"],
    languageOptions: { globals: { ...globals.browser, ...globals.nodeBuiltin } },
  },
  {
    files: ["bench/peer/**/*.js"],
    languageOptions: { sourceType: "commonjs", globals: globals.node },
  },
];
