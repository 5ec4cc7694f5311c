import { parse } from "./common-6hYt2-Qa.js"; document.getElementById("root").textContent = parse("a\nb").join();
