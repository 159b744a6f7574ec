import { configure } from '@testing-library/dom';

// The suites run side by side with the window tests on loaded machines:
// waitFor and findBy* give a busy machine a few seconds, not the default one.
configure({ asyncUtilTimeout: 5000 });
